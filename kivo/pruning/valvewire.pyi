import contextlib

import torch.nn.parameter

import kivo.tensor_trace.kivoarray


PRUNE_EXECUTOR_IGNORE_LIST: set = ...

class InsertValvewire(kivo.tensor_trace.kivoarray.Kivoarray):
    """
    Tensor whose calls replay the recorded operations with their gates applied.
    """

    @classmethod
    def reset(cls) -> None: ...

    @classmethod
    def prepare_execution(cls) -> None: ...

    @classmethod
    def finalize_execution(cls) -> None: ...

    @classmethod
    def apply_graph(cls, trimledger) -> None: ...

    @classmethod
    def ignore_list(cls, /) -> object: ...

    @classmethod
    def __torch_function__(cls, func: object | None, types: object | None, args: object | None = (), kwargs: object | None = None) -> object: ...

class InsertGateParamTensor(torch.nn.parameter.Parameter, InsertValvewire):
    """Parameter form of InsertValvewire."""

    __torch_function__: method = ...

def prepare_args_for_prune_calibration(args, kwargs=None) -> tuple[tuple, dict]:
    """Re-type every tensor in the call arguments to InsertValvewire."""

class gate_insertion_context(contextlib.ContextDecorator):
    """Replays the record's operations with their gates while the block runs."""

    def __init__(self, trimledger) -> None: ...

    __enter__: instancemethod = ...

    def __exit__(self, exc_type, exc_value, exc_tb) -> None: ...

__all__: list = ['PRUNE_EXECUTOR_IGNORE_LIST', 'InsertValvewire', 'InsertGateParamTensor', 'prepare_args_for_prune_calibration', 'gate_insertion_context']
