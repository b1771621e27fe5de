def unary_reduce_handler(pruning_state, node) -> None:
    """
    Records for the node its input's labels without the reduced dimensions (or with no
    labels on them under keepdim).
    """

__all__: list = ['unary_reduce_handler']
