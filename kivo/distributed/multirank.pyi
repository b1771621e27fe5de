from collections.abc import Callable
import datetime
import os
from typing import Any, Union

import torch
import torch._C._distributed_c10d
import torch.nn.modules.module
import torch.optim.optimizer

from kivo.utils.common import (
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

def torch_load(*args: Any, **kwargs: Any) -> Any:
    """
    torch.load on every process, reading tensors and plain containers only (weights_only=True).
    """
