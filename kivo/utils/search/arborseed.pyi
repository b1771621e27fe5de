"""
Initial operation distribution of a search space under a latency bound.
"""

from typing import Union

import numpy

import kivo.latency.arborlagbox
from kivo.latency.arborlagbox import Arborlagbox as Arborlagbox
import kivo.models.arbornet
from kivo.models.arbornet import Arbornet as Arbornet


def create_search_space_initial_probability_distribution_with_maximal_min_probability(latency_container: kivo.latency.arborlagbox.Arborlagbox, max_latency_value: float) -> numpy.ndarray:
    """
    Blocks x operations probabilities whose expected latency meets `max_latency_value`: uniform
    when that meets it, otherwise one fastest operation per block raised to p_min and the others
    lowered to one equal p_other, so the expected latency equals the bound.
    """

def invert_softmax(p: numpy.ndarray, axis: Union[int, None] = None) -> numpy.ndarray:
    """
    Zero-mean logits of `p` along `axis` (over the whole array for None): softmax gives `p` back.
    """

def apply_probability_distribution(search_space: kivo.models.arbornet.Arbornet, probabilities: numpy.ndarray) -> None:
    """
    Replaces the data of every block's architecture weights by the logits of its row.

    Rows are clamped to [1e-6, 1] and renormalised first, so every weight is finite; each
    block's softmax then reproduces its row up to that floor.
    """

def init_search_space_distribution(search_space: kivo.models.arbornet.Arbornet, max_latency_value: float) -> None:
    """
    Builds the initial distribution from the search space's latency container and applies it.
    """

__all__: list = ['create_search_space_initial_probability_distribution_with_maximal_min_probability', 'invert_softmax', 'apply_probability_distribution', 'init_search_space_distribution']
