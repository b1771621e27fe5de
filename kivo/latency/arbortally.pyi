"""Latency statistics of a latency container or of a search space model."""

from typing import Union

import kivo.latency.arborlagbox
from kivo.latency.arborlagbox import Arborlagbox as Arborlagbox
import kivo.models.arbornet
from kivo.models.arbornet import Arbornet as Arbornet


def min_latency(arg) -> float:
    """
    Sum of minimum latencies over all containers supplemented by constant part.
    """

def max_latency(arg) -> float:
    """
    Sum of maximum latencies over all containers supplemented by constant part.
    """

def mean_latency(arg) -> float:
    """
    Sum of mean latencies over all containers supplemented by constant part.
    """

def median_latency(arg, n: int = 100) -> float:
    """Median latency of n sampled architectures."""

def current_latency(arg, arch: Union[list[Union[list[int], int]], None] = None) -> float:
    """
    Latency of an architecture (for a search space, None takes its forward architecture).
    """

def sample_latencies(arg, n: int = 100) -> list[float]:
    """Latencies of n uniformly sampled architectures."""

def min_latency_container(container: kivo.latency.arborlagbox.Arborlagbox) -> float: ...

def get_max_latency_container(container: kivo.latency.arborlagbox.Arborlagbox) -> float: ...

def mean_latency_container(container: kivo.latency.arborlagbox.Arborlagbox) -> float: ...

def median_latency_container(container: kivo.latency.arborlagbox.Arborlagbox, n: int = 100) -> float:
    """Median of the latencies of n sampled architectures of Arborlagbox."""

def current_latency_container(container: kivo.latency.arborlagbox.Arborlagbox, arch: list[Union[list[int], int]]) -> float:
    """
    Returns current latency of Arborlagbox using specified architecture.

    Args:
        arch: Architecture i.e. indices of operations for each container.
    """

def sample_latencies_container(container: kivo.latency.arborlagbox.Arborlagbox, n: int = 100) -> list[float]:
    """Returns latencies of n sampled architectures of Arborlagbox."""

def get_min_latency_search_space(search_space: kivo.models.arbornet.Arbornet) -> float: ...

def max_latency_search_space(search_space: kivo.models.arbornet.Arbornet) -> float: ...

def mean_latency_search_space(search_space: kivo.models.arbornet.Arbornet) -> float: ...

def median_latency_search_space(search_space: kivo.models.arbornet.Arbornet, n: int = 100) -> float:
    """Compute median latency of n sampled architectures of Arbornet."""

def current_latency_search_space(search_space: kivo.models.arbornet.Arbornet, arch: Union[list[Union[list[int], int]], None] = None) -> float:
    """
    Returns current latency of Arbornet using specified architecture.

    Args:
        arch: indices of operations for each search block; None takes the
            current forward architecture.
    """

def sample_latencies_search_space(search_space: kivo.models.arbornet.Arbornet, n: int = 100) -> list[float]:
    """Returns latencies of n sampled architectures of Arbornet."""

def best_arch_latency(search_space: kivo.models.arbornet.Arbornet) -> float:
    """Returns latency of best architecture of search space."""

def sample_latencies_with_search_space_probabilities(search_space: kivo.models.arbornet.Arbornet, container: Union[kivo.latency.arborlagbox.Arborlagbox, None] = None, n: int = 100) -> list[float]:
    """
    Returns latencies of n sampled architectures of the search space, with the operation
    probabilities taken from the search space (not uniform).

    Args:
        container: latencies that overwrite the search space's latencies while sampling.
        n: number of architecture samples.

    The search space's forward architecture and latencies are restored afterwards, also when
    a step fails.
    """

__all__: list = ['min_latency', 'max_latency', 'mean_latency', 'median_latency', 'current_latency', 'best_arch_latency', 'sample_latencies']
