def get_tensor_uid(tensor: object) -> object:
    """The tensor's identifier, unique within one trace."""

def get_links_to_tensor(tensor: object) -> object:
    """The dotted paths recorded for the tensor."""

def extend_links_to_tensor(tensor: object, name: object) -> object:
    """Record `name` as one more dotted path of the tensor."""
