def embedding_node_handler(pruning_state, node) -> None:
    """
    Records for the node the weight's embedding-dimension labels on its last dimension
    and no labels elsewhere.
    """

__all__: list = ['embedding_node_handler']
