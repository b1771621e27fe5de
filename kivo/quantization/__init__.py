"""Fake quantization for int8 inference engines."""
