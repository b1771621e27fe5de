"""Parsing traced graphs into prunable channel groups."""
