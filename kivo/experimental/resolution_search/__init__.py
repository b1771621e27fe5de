"""Input-resolution search: golden-section search, batch resizing strategies and the search under a fixed latency."""
from kivo.experimental.resolution_search.phipixelhunt import PhipixelhuntIterator
from kivo.experimental.resolution_search.pixelplan import (
    ConstantPixelplan,
    DefaultResizeStrategy,
    InterpolationUserWarning,
    Pixelplan,
    PretrainPixelplan,
    ResolutionType,
    resolution_resize_keep_aspect_ratio,
    resolution_round,
)
from kivo.experimental.resolution_search.lagpinhunt import ResolutionSearcherWithFixedLatencyIterator
