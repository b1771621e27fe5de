"""
Functional calls that convert to modules: the registry of factories, argument readers, BatchNormNd.
"""

from typing import Any, Union

import torch
import torch.fx.graph_module
import torch.fx.node
import torch.nn.modules.batchnorm
import torch.nn.modules.module

import kivo.graph.rewritebook.functional.paramrecast
from kivo.graph.rewritebook.functional.paramrecast import (
    AdaptiveAvgPool2dFunctionArgs as AdaptiveAvgPool2dFunctionArgs,
    AdaptiveAvgPool2dModuleArgs as AdaptiveAvgPool2dModuleArgs,
    BatchNormFunctionArgs as BatchNormFunctionArgs,
    BatchNormModuleArgs as BatchNormModuleArgs,
    Conv2dFunctionArgs as Conv2dFunctionArgs,
    Conv2dModuleArgs as Conv2dModuleArgs,
    convert as convert
)
from kivo.utils.common import getattr_complex as getattr_complex
from kivo.utils.paramgrab import get_argument as get_argument
import kivo.utils.registry
from kivo.utils.registry import (
    RegistryWithStrKeys as RegistryWithStrKeys
)


SWAPCALLS_REGISTRY: kivo.utils.registry.RegistryWithStrKeys = ...

def replacement_module_conv2d(root_module: torch.fx.graph_module.GraphModule, conv2d_function: torch.fx.node.Node) -> torch.nn.modules.module.Module: ...

def conv2d_function_args(root_module: torch.fx.graph_module.GraphModule, args: tuple[Any, ...], kwargs: dict[str, Any]) -> kivo.graph.rewritebook.functional.paramrecast.Conv2dFunctionArgs:
    """
    The arguments of one traced torch.nn.functional.conv2d call (input excluded), its weight and
    bias fetched from the attributes of `root_module` (sharing their storage).
    """

class BatchNormNd(torch.nn.modules.batchnorm._BatchNorm):
    """
    Wrapper for private torch.nn.modules.batchnorm._BatchNorm class.

    A batch norm over dimension 1 of an input of any number of dimensions.
    """

    def __init__(self, num_features: int, eps: float = 1e-05, momentum: Union[float, None] = 0.1, affine: bool = True, track_running_stats: bool = True, device: Union[torch.device, None] = None, dtype: Union[torch.dtype, None] = None) -> None: ...

def replacement_module_batch_norm(root_module: torch.fx.graph_module.GraphModule, batch_norm_function: torch.fx.node.Node) -> torch.nn.modules.module.Module: ...

def batch_norm_function_args(root_module: torch.fx.graph_module.GraphModule, args: tuple[Any, ...], kwargs: dict[str, Any]) -> kivo.graph.rewritebook.functional.paramrecast.BatchNormFunctionArgs:
    """
    The arguments of one traced torch.nn.functional.batch_norm call (input excluded), its tensors
    fetched from the attributes of `root_module` (sharing their storage); momentum and eps as floats.
    """

def replacement_module_adaptive_avg_pool2s(root_module: torch.fx.graph_module.GraphModule, adaptive_avg_pool2d_function: torch.fx.node.Node) -> torch.nn.modules.module.Module: ...

def adaptive_avg_pool2d_function_args(root_module: torch.fx.graph_module.GraphModule, args: tuple[Any, ...], kwargs: dict[str, Any]) -> kivo.graph.rewritebook.functional.paramrecast.AdaptiveAvgPool2dFunctionArgs:
    """
    The output size of one traced torch.nn.functional.adaptive_avg_pool2d call.
    """

def replacement_module_sigmoid(root_module: torch.fx.graph_module.GraphModule, sigmoid_function: torch.fx.node.Node) -> torch.nn.modules.module.Module: ...
