import torch.nn.modules.module


class SearchSpace(torch.nn.modules.module.Module):
    """Base class of search space models."""
