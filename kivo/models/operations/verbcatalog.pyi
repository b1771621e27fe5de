"""
Registries of activations and searchable operations, and the reader of operation strings.
"""

from collections.abc import Callable, Mapping
import functools
from typing import Any, Union

import torch.nn.modules.activation

import kivo.models.operations.common_operations
import kivo.utils.registry
from kivo.utils.registry import (
    RegistryWithStrKeys as RegistryWithStrKeys
)


GLOBAL_ACTIVATION_FUNCTION_REGISTRY: kivo.utils.registry.RegistryWithStrKeys = ...

def reg_activation_class(activation_class: type) -> type:
    """
    Register an activation class under its class name in lower case (replacing a class
    registered under that key) and return it unchanged, so it serves as a decorator.
    """

reg_activation_class_decorator = reg_activation_class

SEARCHABLE_OPS_REGISTRY: kivo.utils.registry.RegistryWithStrKeys = ...

def register_searchable_op(op_name: str, param_descriptions: Union[Mapping[str, tuple[str, Callable[[str], Any]]], None] = None) -> Callable[[Any], Any]:
    """
    Decorator factory: register the decorated operation class under `op_name`.

    Args:
        op_name: the operation name of operation strings (it holds no "_").
        param_descriptions: short parameter name -> (constructor keyword, parser of the value
            text); held, not copied. None means no parameters.

    Applying the decorator to a second class under a registered name raises ValueError.
    """

def get_searchable_op_class_with_params(op_name_with_params: str) -> functools.partial:
    """
    Convert op_name_with_params to constructor of operation from registry.

    The text "OPERATIONTYPE_PARAM1=P1_PARAM2=P2" names a registered operation and sets its
    parameters by short name; the result is a functools.partial of the operation class with
    the parsed keywords bound (a keyword given when calling it replaces a bound one).
    """

__all__: list = ['GLOBAL_ACTIVATION_FUNCTION_REGISTRY', 'reg_activation_class', 'reg_activation_class_decorator', 'SEARCHABLE_OPS_REGISTRY', 'register_searchable_op', 'get_searchable_op_class_with_params']
