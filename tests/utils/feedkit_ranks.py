"""What every rank of the loader tests runs: `python feedkit_ranks.py SCENARIO` (see the group
fixtures in tests/conftest.py). A scenario returns a JSON record of what its rank saw."""
import json
import os
import sys
from datetime import timedelta

import torch
from torch.utils.data import DataLoader, RandomSampler, TensorDataset

from kivo.distributed.multirank import is_master, kivo_init_process_group
from kivo.utils.data.feedkit import create_data_loader
from kivo.utils.train import init_exp_dir


def labels(loader):
    """The labels a CudaDataLoader hands out, read before its transfer to the GPU."""
    return [i for _, y in DataLoader.__iter__(loader) for i in y.tolist()]


def loaders():
    kivo_init_process_group(backend="gloo", timeout=timedelta(seconds=60))
    rank = torch.distributed.get_rank()
    dataset = TensorDataset(torch.zeros(10, 3, 1, 1), torch.arange(10))
    plain = create_data_loader(dataset, 2)
    shuffled = create_data_loader(dataset, 2, shuffle=True)
    try:
        create_data_loader(dataset, 2, sampler=RandomSampler(dataset))
        refused = None
    except TypeError as e:
        refused = str(e)
    whole = create_data_loader(dataset, 2, sampler=RandomSampler(dataset), check_sampler=False)
    exp_dir = os.path.join(os.environ["KIVO_TEST_DIR"], f"rank{rank}", "exp")
    returned = init_exp_dir(rank, exp_dir)
    torch.distributed.barrier()
    record = {
        "master": is_master(),
        "sampler": type(plain.sampler).__name__,
        "plain": labels(plain),
        "shuffled": labels(shuffled),
        "shuffle_flag": shuffled.sampler.shuffle,
        "refused": refused,
        "whole": sorted(labels(whole)),
        "exp_dir_returned": returned is exp_dir,
        "exp_dir_made": os.path.isdir(exp_dir),
    }
    torch.distributed.destroy_process_group()
    return record


SCENARIOS = {f.__name__: f for f in (loaders,)}

if __name__ == "__main__":
    record = SCENARIOS[sys.argv[1]]()
    with open(os.environ["KIVO_TEST_RESULT"], "w") as f:
        json.dump(record, f)
