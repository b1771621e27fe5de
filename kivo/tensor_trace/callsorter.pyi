from typing import Any


def get_tensor_methods(fn_name: str) -> list[Any]:
    """
    The objects named `fn_name` on the tensor class and the base tensor class, each once.
    """

def get_torch_and_tensor_methods(fn_name: str) -> list[Any]:
    """
    As `get_tensor_methods`, followed by the top-level torch function of that name.
    """

def get_all_torch_methods(fn_name: str) -> list[Any]:
    """
    As `get_torch_and_tensor_methods`, followed by the objects of that name in the functional,
    linalg and special namespaces.
    """

ELEMENTWISE_OPS: list = ...

CHANNELWISE_OPS: list = ...

TWINFOLD_OPS: list = ...

UNARY_REDUCE_OPS: list = ...

DROPOUT_OPS: list = ...

MATMUL_OPS: list = ...

ADDMM_OPS: list = ...

RESHAPE_LIKE_OPS: list = ...

TENSOR_INFO_OPERATIONS: list = ['__get__', '__hash__']
