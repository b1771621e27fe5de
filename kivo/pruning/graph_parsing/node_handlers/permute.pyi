def tensor_permute_node_handler(pruning_state, node) -> None:
    """
    Records for the node its input's labels in the permuted order of dimensions.
    """

def tensor_transpose_node_handler(pruning_state, node) -> None:
    """Records for the node its input's labels with two dimensions exchanged."""

__all__: list = ['tensor_permute_node_handler', 'tensor_transpose_node_handler']
