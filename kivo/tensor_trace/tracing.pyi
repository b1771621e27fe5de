import functools

import torch.nn.parameter

import kivo.tensor_trace.kivoarray


class KivoNode:
    """One source of tensor values in a trace: a recorded call or a leaf."""

    def __init__(self, unique_name: str, result_shape, **extra_info) -> None: ...

    @property
    @staticmethod
    def unique_name(arg: object | None, /) -> object: ...

    @property
    @staticmethod
    def result_shape(arg: object | None, /) -> object: ...

    @result_shape.setter
    @staticmethod
    def result_shape(arg0: object | None, arg1: object | None, /) -> None: ...

    @property
    @staticmethod
    def extra_info(arg: object | None, /) -> object: ...

    @property
    @staticmethod
    def all_shapes(arg: object | None, /) -> object: ...

    @all_shapes.setter
    @staticmethod
    def all_shapes(arg0: object | None, arg1: object | None, /) -> None: ...

    def collect_all_input_nodes(self) -> list: ...

    def collect_leaf_input_nodes(self) -> list: ...

    def collect_parameter_input_nodes(self) -> list: ...

    def collect_placeholder_input_nodes(self) -> list: ...

    __abstractmethods__: frozenset = ...

class KivoOpNode(KivoNode):
    """
    One recorded tensor-library call, its arguments holding the nodes of their tensors.
    """

    def __init__(self, unique_name: str, result_shape, operation, args, kwargs, **extra_info) -> None: ...

    @property
    @staticmethod
    def operation(arg: object | None, /) -> object: ...

    @property
    @staticmethod
    def operation_name(arg: object | None, /) -> object: ...

    @property
    @staticmethod
    def args(arg: object | None, /) -> object: ...

    @property
    @staticmethod
    def kwargs(arg: object | None, /) -> object: ...

    def collect_all_input_nodes(self) -> list: ...

    def collect_leaf_input_nodes(self) -> list: ...

    def collect_parameter_input_nodes(self) -> list: ...

    def collect_placeholder_input_nodes(self) -> list: ...

    __abstractmethods__: frozenset = ...

class KivoLeafNode(KivoNode):
    """A node without inputs."""

    def collect_all_input_nodes(self) -> list: ...

    def collect_leaf_input_nodes(self) -> list: ...

    def collect_parameter_input_nodes(self) -> list: ...

    def collect_placeholder_input_nodes(self) -> list: ...

    __abstractmethods__: frozenset = ...

class KivoParameterNode(KivoLeafNode):
    """Leaf of a tensor the model holds under one or more dotted paths."""

    def __init__(self, unique_name: str, result_shape, links_to_tensor_in_model, **extra_info) -> None: ...

    @property
    @staticmethod
    def links_to_tensor_in_model(arg: object | None, /) -> object: ...

    __abstractmethods__: frozenset = ...

class KivoPlaceholderNode(KivoLeafNode):
    """
    Leaf of a tensor that is neither held by the model nor made by a recorded call.
    """

    __abstractmethods__: frozenset = ...

def is_kivo_node(arg) -> bool: ...

def is_operation_node(arg) -> bool: ...

def is_leaf_node(arg) -> bool: ...

def is_parameter_node(arg) -> bool: ...

def is_placeholder_node(arg) -> bool: ...

TRACING_IGNORE_LIST: set = ...

class TraceTensor(kivo.tensor_trace.kivoarray.Kivoarray):
    """
    Tensor whose tensor-library calls are recorded into the one process-wide trace.
    """

    @classmethod
    def reset_tracing(cls) -> None: ...

    @classmethod
    def current_graph(cls) -> list: ...

    @classmethod
    def has_graph(cls) -> bool: ...

    @classmethod
    def ignore_list(cls, /) -> object: ...

    @classmethod
    def add_node_to_graph(cls, tensor, node) -> None: ...

    @classmethod
    def add_leaf_node_by_tensor(cls, tensor): ...

    @classmethod
    def get_node_by_tensor(cls, tensor): ...

    @classmethod
    def add_function_to_history(cls, func, args, kwargs, result) -> None: ...

class TraceParameter(torch.nn.parameter.Parameter, TraceTensor):
    """Parameter form of TraceTensor."""

    __torch_function__: method = ...

def create_leaf_node_by_tensor(tensor):
    """
    The parameter leaf of a tensor with recorded model paths, else its placeholder leaf.
    """

cast_named_parameters: functools.partial = ...

cast_named_tensors: functools.partial = ...

def prepare_args_for_tracing(args, kwargs=None):
    """Re-type every tensor in the call arguments to TraceTensor."""

def add_parameter_nodes_by_model(model) -> None:
    """
    Record the dotted paths of every model tensor and add one parameter leaf per distinct tensor.
    """

def tensor_trace_model(model, args, kwargs=None, entry_point='__call__'):
    """
    Trace one call of `model` and return (node list, output nodes, used integer attributes).
    """

__all__: list = ['TRACING_IGNORE_LIST', 'KivoNode', 'KivoOpNode', 'KivoLeafNode', 'KivoParameterNode', 'KivoPlaceholderNode', 'is_kivo_node', 'is_operation_node', 'is_leaf_node', 'is_parameter_node', 'is_placeholder_node', 'tensor_trace_model', 'TraceTensor', 'cast_named_parameters', 'cast_named_tensors']
