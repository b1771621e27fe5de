from typing import Union

import numpy


def plot_probability_heatmap(probabilities: Union[list[list[float]], numpy.ndarray], annotate_values: bool = False, figsize: Union[tuple[int, int], None] = None):
    """
    Plots probabilities of operations by blocks.

    probabilities: one row per search block (lists, arrays or tensors); shorter rows are masked.
    annotate_values: write each cell's value (default False).
    figsize: figure size (default None, matplotlib's default).
    The colour range is 0.0 to 1.0. Returns the new figure, left open.
    """

__all__: list = ['plot_probability_heatmap']
