"""kivo: makes trained PyTorch networks smaller and faster."""
