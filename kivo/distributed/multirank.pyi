from collections.abc import Callable, Iterable, Iterator
import datetime
import os
from typing import Any, Union

import torch
import torch._C._distributed_c10d
import torch.nn.modules.module
import torch.optim.optimizer

from kivo.utils.common import (
    compare_model_with_checkpoint as compare_model_with_checkpoint,
    is_floating_tensor as is_floating_tensor,
    load as load,
    save as save
)
from kivo.utils.run import (
    prepare_cuda as prepare_cuda,
    prepare_seed as prepare_seed
)


dist_sum_op: torch._C._distributed_c10d.ReduceOp.RedOpType = ...

class DistributedRuntimeException(Exception):
    """
    Base runtime exception for different exceptions related to PyTorch distributed program execution.
    """

class NamedBarrierViolationException(DistributedRuntimeException):
    """
    Exception which is raised when named_barrier conditions are not satisfied.
    """

class TensorProcessDifferenceException(DistributedRuntimeException):
    """Exception which is raised when tensor differs across processes."""

class ModelDivergenceException(DistributedRuntimeException):
    """
    Exception which is raised when single-gpu and multi-gpu training produces different models.
    """

class TensorDivergenceException(DistributedRuntimeException):
    """
    Exception which is raised when single-gpu and multi-gpu training produces different tensors.
    """

def get_world_size() -> int:
    """Number of processes in the run (1 without a process group)."""

def is_dist() -> bool:
    """Whether the run has more than one process."""

def is_master() -> bool:
    """
    Whether this is the global master (rank 0), or the only process of a run without a group.
    """

def is_local_master() -> bool:
    """Whether this process has local rank 0 on its node."""

def get_local_rank() -> int:
    """
    Rank of this process within its node: 0 without a process group, otherwise the value of
    the environment variable "LOCAL_RANK", read at every call.
    """

def master_only(fn: Callable[..., None]) -> Callable[..., None]:
    """
    Make a procedure run only on the global master; elsewhere its wrapper returns None at once.
    The procedure must return None. No process waits for another.
    """

def dist_only(fn: Callable[..., None]) -> Callable[..., None]:
    """
    Make a procedure run only in a multi-process run; otherwise its wrapper returns None at
    once. The procedure must return None.
    """

def average_tensor(tensor: torch.Tensor, divider: int = 1) -> None:
    """
    Replace `tensor` in place by its mean over all processes, divided further by `divider`.
    """

def sync_tensor(tensor: torch.Tensor, reduce: bool = True) -> None:
    """
    Make `tensor` equal in all processes, in place: with `reduce`, a floating-point tensor
    becomes the mean over the processes; otherwise every process gets rank 0's values.
    """

def collect_all(data: torch.Tensor) -> list[torch.Tensor]:
    """
    Gather `data` from every process: one tensor per process, in the order of the global ranks.
    """

def named_barrier(name: str) -> None:
    """
    Wait until every process has arrived; raise NamedBarrierViolationException on all of them
    when they arrived with different names.
    """

def stack_barrier(name: Union[str, None] = None) -> None:
    """
    named_barrier with a name made from the call stack (the caller's line and the lines of
    the calls that led to it), after `name` and a newline when one is given.
    """

def kivo_init_process_group(backend: Union[str, None] = 'nccl', init_method: Union[str, None] = 'env://', timeout: datetime.timedelta = ...) -> None:
    """
    Create the default process group when "WORLD_SIZE" asks for more than one process (the GPU
    of "LOCAL_RANK" is selected for nccl), then install the uncaught-exception hook.
    """

def init_torch(seed: Union[int, None] = None, cuda_optimize_for_speed: bool = False, cuda_reproducible: bool = False, backend: Union[str, None] = 'nccl', init_method: Union[str, None] = 'env://', timeout: datetime.timedelta = ...) -> None:
    """
    Prepare torch for a run of one or more processes: the cuDNN switches for speed or
    reproducibility, the seeds, cuDNN on, then kivo_init_process_group.
    """

def sync_optimizer(optimizer: torch.optim.optimizer.Optimizer, reduce: bool = True) -> None:
    """
    Make the state tensors of `optimizer` equal in all processes (averaged with `reduce`,
    else rank 0's). Other state values are left as they are.
    """

def sync_model_gradients(model: torch.nn.modules.module.Module) -> None:
    """
    Average the gradients of every parameter over all processes; a process without a gradient
    for a parameter counts as zeros and receives the mean.
    """

def sync_model(model: torch.nn.modules.module.Module, sync_parameters: bool = True, sync_buffers: bool = True, reduce_parameters: bool = True, reduce_buffers: bool = True) -> None:
    """
    Make the parameters and buffers of `model` equal in all processes: averaged where the
    reduce flag is set and the tensor is floating-point, otherwise rank 0's.
    """

def load_checkpoint(model: torch.nn.modules.module.Module, model_path: Union[str, 'os.PathLike'], cpu: bool = True, strict: bool = True) -> None:
    """
    Load the model state at `model_path` into `model` on every process, then wait until all
    processes have loaded it.
    """

def check_tensor_same_over_processes(tensor: torch.Tensor) -> tuple[bool, int, float]:
    """
    Compare `tensor` across all processes with rank 0's copy: (True, 0, 0.0) when every copy is
    equal, else (False, the first rank that differs, the largest absolute difference to it).
    Collective; every process gets the same answer.
    """

def check_tensor_same_or_raise(tensor: Union[torch.Tensor, None], prefix: Union[str, None] = 'Check:') -> None:
    """
    Raise TensorProcessDifferenceException on every process when `tensor` differs across the
    processes; `prefix` names the tensor in the message. None returns at once.
    """

def dist_batch_concat(tensor: torch.Tensor, restore_ordering: bool = False) -> torch.Tensor:
    """
    Concatenate the batch `tensor` of every process along dimension 0, in rank order, on every
    process; with `restore_ordering`, in the order one process would have read the samples.
    Outside a multi-process run `tensor` itself is returned.
    """

def restore_original_batch_ordering(tensor: torch.Tensor, n_processes: Union[int, None] = None) -> torch.Tensor:
    """
    Reorder a batch gathered from `n_processes` (default: the world size) non-shuffling
    distributed samplers into the order of the data set.
    """

def extract_data_from_queue(queue: Iterable, data_parallel: bool, use_tqdm: bool = True) -> Iterator[tuple[int, torch.Tensor, torch.Tensor]]:
    """
    Numbered batches (step, images, labels) on the collective device: from every process's own
    `queue` when `data_parallel` or without a process group, else from the master's alone.
    """

def shared_initializer(init_fn: Callable[..., Any]) -> Callable[..., tuple[Any, int]]:
    """Shares length of dataloader between distributed workers."""

def multigpu_batch_tensor_check(tensor: torch.Tensor, exp_dir: Union[str, 'os.PathLike'], step_number: int, expected_difference: float = 0.1, subfolder_name: Union[str, 'os.PathLike', None] = None) -> None:
    """
    Single-process run: store the batch `tensor` of the step as a reference array under
    `exp_dir`. Multi-process run: gather the batch in data-set order and raise
    TensorDivergenceException on every process unless its relative difference to the
    reference is at most `expected_difference`. Collective in a multi-process run.
    """

def multigpu_model_check(model: torch.nn.modules.module.Module, exp_dir: Union[str, 'os.PathLike'], step_number: int, expected_difference: float = 0.1) -> None:
    """
    On the master. Single-process run: store the model state of the step as a reference checkpoint
    under `exp_dir`. Multi-process run: raise ModelDivergenceException unless the model's relative
    difference to the reference is at most `expected_difference`.
    """

def save_checkpoint(model: torch.nn.modules.module.Module, model_path: Union[str, 'os.PathLike']) -> None:
    """
    Save the state of `model` to `model_path` on the master, then wait until it is written.
    """

def synchronize_model_with_checkpoint(model: torch.nn.modules.module.Module) -> None:
    """
    Give every process the master's model state through a checkpoint in a private directory
    made for the call, removed again at its end. Without a process group nothing happens.
    """

class ResultHandler:
    """
    Class which collects results and synchronizes them through the file system.
    """

    def __init__(self) -> None: ...

    def write_result(self, result: Any) -> None:
        """
        Write `result` (pickled) to this process's file of the run; refused while an earlier
        result of this process is not collected yet.
        """

    def collect_results(self) -> None:
        """
        On the master: read the result of every rank of the run in rank order, merge them (each
        later result's lists extend the first one's, position by position) into `merged_results` and
        delete the files. A missing result, or a result file of no rank of the run, raises
        DistributedRuntimeException before anything is read.
        """

    @property
    @staticmethod
    def merged_results(arg: object | None, /) -> object: ...

def check_distributed_states(model: torch.nn.modules.module.Module, optimizer: Union[torch.optim.optimizer.Optimizer, None] = None, check_model_buffers: bool = True, check_model_parameters: bool = True, check_model_gradients: bool = True, check_optimizer_states: bool = False) -> None:
    """
    Raise TensorProcessDifferenceException on every process at the first buffer, parameter,
    gradient or optimizer state tensor that differs across the processes.
    """

def torch_load(*args: Any, **kwargs: Any) -> Any:
    """
    torch.load on every process, reading tensors and plain containers only (weights_only=True).
    """
