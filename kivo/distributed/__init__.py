"""Multi-process training helpers."""
from kivo.distributed.multirank import is_dist, sync_model, sync_model_gradients

__all__ = ["is_dist", "sync_model", "sync_model_gradients"]
