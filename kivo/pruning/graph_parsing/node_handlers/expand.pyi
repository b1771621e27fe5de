def expand_node_handler(pruning_state, node) -> None:
    """
    Records for the node its input's labels where sizes are kept, and fresh prunable
    labels for every dimension expanded or added, up to the state's
    `max_prunable_labels` (a larger dimension gets no labels).
    """

__all__: list = ['expand_node_handler']
