"""Data loading: loaders, transforms, datasets."""
