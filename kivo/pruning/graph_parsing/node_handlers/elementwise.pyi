def get_input_for_elementwise_node(node):
    """
    The tensor input of a single-input operation: the call's first positional argument.

    Raises NotImplementedError when the call passed no positional argument, and
    PruningEngineRuntimeException when the first one is not a traced tensor.
    """

def elementwise_node_handler(pruning_state, node, src_node=None) -> None:
    """
    Records for the node the labels of its tensor input (or of `src_node`, when given).

    A glu call merges the two halves of its split dimension; a call with further tensor
    operands ties their labels to the output by broadcasting.
    """

__all__: list = ['get_input_for_elementwise_node', 'elementwise_node_handler']
