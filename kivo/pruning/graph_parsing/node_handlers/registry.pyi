from collections.abc import Callable


def register_node_handler(key) -> Callable:
    """
    Decorator registering a node handler for a traced callable or a list of them.

    Returns the handler itself, so it stays callable under its own name.
    """

def get_node_handler(node, default_handler=None) -> Callable:
    """
    The handler registered for the node's operation, else `default_handler`.
    """

__all__: list = ['register_node_handler', 'get_node_handler']
