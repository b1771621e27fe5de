def layer_norm_node_handler(pruning_state, node) -> None:
    """
    Merges each normalised dimension of the input with the same dimension of the weight
    and the bias, and records the result for the node.
    """

__all__: list = ['layer_norm_node_handler']
