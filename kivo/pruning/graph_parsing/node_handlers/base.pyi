def default_node_handler(pruning_state, node) -> None:
    """
    Marks the labels of the node's inputs non-prunable and records new non-prunable
    labels for its output.
    """

__all__: list = ['default_node_handler']
