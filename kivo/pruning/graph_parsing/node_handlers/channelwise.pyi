def channelwise_node_handler(pruning_state, node) -> None:
    """
    Records for the node its input's channel labels and no labels elsewhere.

    When the call changes the number of channels (padding over them), the input's
    channel labels become non-prunable and the output's channels get no labels. Every
    other labelled dimension of its inputs becomes non-prunable.
    """

def batch_norm_node_handler(pruning_state, node) -> None:
    """
    Merges the input's channel labels with those of the per-channel tensors and records
    the input's labels, so changed, for the node.
    """

__all__: list = ['channelwise_node_handler', 'batch_norm_node_handler']
