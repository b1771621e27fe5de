"""The pruning graph parser."""
