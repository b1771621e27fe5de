import collections
from collections.abc import Iterable, Iterator
import contextlib
import pathlib
from typing import Any, Union

import torch.nn.modules.module
import torch.optim.lr_scheduler
import torch.optim.optimizer


def safe_eval_ctx(model: torch.nn.modules.module.Module, per_module_state: bool = True) -> contextlib.AbstractContextManager[list[Any]]:
    """
    Context manager that runs its block with `model` in evaluation mode and yields an empty list
    for hook handles. On leaving, also after an exception, it calls `remove()` on every handle
    in the list, then gives every module its former training flag back (or, with
    `per_module_state` false, the model's former flag to the whole model).
    """

def split_into_groups(iterable: Iterable, group_size: int, length: Union[int, None] = None, drop_last: bool = False) -> Iterator[Iterator]:
    """
    Hand out the items of `iterable` in consecutive groups of `group_size`, planned for
    `length` items (by default the iterable's length): `length // group_size` full groups,
    then, unless `drop_last`, one last group with every remaining item. Every group is a lazy
    iterator over one shared iterator, so consume each group before the next.
    """

def init_exp_dir(rank: int, exp_dir: Union[str, pathlib.Path]) -> Union[str, pathlib.Path]:
    """
    Create the experiment directory `exp_dir` with its parents in the process of rank 0 (an
    existing one is fine); every process gets `exp_dir` back.
    """

def create_checkpoint(epoch: int, model: torch.nn.modules.module.Module, optimizer: torch.optim.optimizer.Optimizer, scheduler: Union[torch.optim.lr_scheduler._LRScheduler, None] = None) -> dict[str, Union[collections.OrderedDict, int]]:
    """
    The checkpoint record of a training state: "epoch", the "model" and "optimizer" state
    dicts and, with a scheduler, its state dict under "lr_scheduler". Nothing is written.
    """

class WarmupScheduler(torch.optim.lr_scheduler._LRScheduler):
    """
    Wraps a learning-rate scheduler and replaces it in the training loop: its rates are scaled
    by a factor that grows linearly from 0 to 1 over the first `warmup_steps` iterations,
    while the wrapped scheduler keeps its own schedule. Call `step` once per iteration.
    """

    def __init__(self, scheduler: torch.optim.lr_scheduler._LRScheduler, warmup_steps: int = 1000) -> None: ...

    def get_lr(self) -> list[float]: ...

    def step(self, epoch: Optional[int] = None) -> None: ...

    def state_dict(self) -> dict[str, Any]:
        """
        The warm-up position and the wrapped scheduler's own state dict (under "scheduler").
        """

    def load_state_dict(self, state_dict: dict[str, Any]) -> None:
        """Load a state made by `state_dict`, the wrapped scheduler's included."""
