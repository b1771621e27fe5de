def dropout_node_handler(pruning_state, node) -> None:
    """
    Records for the node the labels of its input; warns when the dropout was traced in
    training mode.
    """

__all__: list = ['dropout_node_handler']
