"""Strategies that choose the tensor positions of the channel gates of a label group."""
