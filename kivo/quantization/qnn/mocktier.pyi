class Mocktier:
    """Marker for all quantized layers."""
