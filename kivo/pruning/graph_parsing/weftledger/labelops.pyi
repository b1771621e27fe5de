def generate_empty_labels(node) -> list:
    """
    New labels without channels: one None per dimension of the node's output.
    """

def permute_prune_dims(labels, dims) -> list:
    """
    Output entry i is the input entry of dimension dims[i] (negative counts from the end).
    """

def swap_prune_dims(labels, dim0, dim1) -> list:
    """The labels with the entries of two dimensions exchanged."""

__all__: list = ['generate_empty_labels', 'permute_prune_dims', 'swap_prune_dims']
