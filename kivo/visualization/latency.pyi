from typing import Union

import kivo.latency.arborlagbox
from kivo.latency.arborlagbox import Arborlagbox as Arborlagbox


def plot_latency_heatmap(container: kivo.latency.arborlagbox.Arborlagbox, annotate_values: bool = False, figsize: Union[tuple[int, int], None] = None):
    """
    Plots latencies of operations by blocks.

    container: latency container; its blocks are padded to the longest one, and the padding and
    negative latencies are masked.
    annotate_values: write each cell's value (default False).
    figsize: figure size (default None, matplotlib's default).
    Returns the new figure, left open.
    """

__all__: list = ['plot_latency_heatmap']
