def get_labels_by_gate_placement(placement, channel_labels_by_nodes) -> list:
    """The labels, one entry per dimension, of the tensor at `placement`."""

__all__: list = ['get_labels_by_gate_placement']
