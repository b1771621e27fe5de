def pretty_str_labels(pruning_state, labels) -> str:
    """Text of one dimension's labels with how many of them are prunable."""

def broadcast_to(shape, labels, n: int) -> tuple[tuple, list]:
    """
    The pair (shape, labels) brought to `n` dimensions by adding leading dimensions of
    size 1 without labels.
    """

def is_meaningful_node_for_pruning(node) -> bool:
    """Whether an operation node's use of a tensor can carry its channels."""

__all__: list = ['pretty_str_labels', 'broadcast_to', 'is_meaningful_node_for_pruning']
