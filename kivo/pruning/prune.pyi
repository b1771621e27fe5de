import torch.nn.modules.module


def prune_model(model: torch.nn.modules.module.Module, trimledger, prune_labels: list[int], inplace: bool = False) -> torch.nn.modules.module.Module:
    """
    A model without the channels of `prune_labels`, labels of `trimledger`'s prunable groups.

    Every parameter and buffer that carries one of the labels (or a child of one) loses, on each
    dimension, every position that carries it; ties between parameters are kept, parameters stay
    parameters with their `requires_grad`, buffers stay buffers. The record's integer pruners set
    the model integers that count the pruned channels, and the modules whose tensors changed
    state their new channel counts (`in_channels`, `out_features`, `num_features`,
    `normalized_shape`, ...).

    With `inplace` false the model is deep-copied and the copy is pruned and returned; the given
    model stays as it was. With `inplace` true the given model itself is pruned and returned.
    An empty label list prunes nothing (a copy, or the model itself, comes back unchanged).

    Raises ValueError, before anything changes, for a label that is not in the record, a label
    of an unprunable group, a pruning that would take every channel of a group, or a record that
    does not fit the model; TypeError for a model that is not a module or labels that are not ints.
    """

__all__: list = ['prune_model']
