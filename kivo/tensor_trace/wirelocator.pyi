import torch
import torch.nn.modules.module

from kivo.utils.common import get_submodule as get_submodule


def get_tensor_by_link_in_model(model: torch.nn.modules.module.Module, link_to_tensor: str) -> torch.Tensor:
    """
    Return the tensor that the dotted link `link_to_tensor` names in `model`; RuntimeError when
    the link ends at anything but a tensor.
    """

def get_parent_module_name_by_link_to_tensor(link_to_tensor: str) -> str:
    """
    Return the name of the module that holds the linked tensor: the link without its last part;
    the empty string (the model itself) for a link without a ".".
    """

def get_parent_module_by_link_to_tensor(model: torch.nn.modules.module.Module, link_to_tensor: str) -> torch.nn.modules.module.Module:
    """
    Return the module of `model` that holds the linked tensor (the tensor itself is not read).
    """

__all__: list = ['get_tensor_by_link_in_model', 'get_parent_module_name_by_link_to_tensor', 'get_parent_module_by_link_to_tensor']
