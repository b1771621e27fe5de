def pretty_str_labels(labels) -> str:
    """
    Text of a label list with runs of consecutive labels as ranges: [0-63, 65].
    """

__all__: list = ['pretty_str_labels']
