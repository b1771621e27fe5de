import numbers
from typing import Union


class PhipixelhuntIterator:
    """
    Iterator to use during the search phase for optimal image resolution selection (inner implementation).

    A golden-section search over the integer resolutions from `min_resolution` to `max_resolution`.
    Every step proposes one resolution; evaluate the model there and report the value with
    `set_resolution_target_metric`. Larger numbers means better performance. The iteration ends
    when the interval that still holds the best resolution is no wider than `tol`; then
    `best_resolution` names the best resolution reported.

    Typical use::

        search = PhipixelhuntIterator(min_resolution=128, max_resolution=512)
        for resolution in search:
            search.set_resolution_target_metric(evaluate(model, resolution))
        resolution = search.best_resolution
    """

    def __init__(self, min_resolution: int, max_resolution: int, tol: Union[int, None] = None) -> None:
        """
        Args:
            min_resolution: lower end of the range (greater than 0).
            max_resolution: upper end of the range (greater than min_resolution).
            tol: interval width at which the search ends; (max_resolution - min_resolution) // 10
                when None; raised to 1 when smaller.

        Raises:
            ValueError: if min_resolution >= max_resolution, or min_resolution <= 0.
        """

    @property
    def min_resolution(self) -> int:
        """Lower end of the search range."""

    @property
    def max_resolution(self) -> int:
        """Upper end of the search range."""

    @property
    def tol(self) -> int:
        """The tolerance in force (at least 1)."""

    @property
    def best_resolution(self) -> int:
        """
        The reported resolution with the largest metric (the first reported among equals).

        Raises:
            ValueError: if no metric was reported.
        """

    def set_resolution_target_metric(self, metric: numbers.Number) -> None:
        """
        Records the metric of the resolution proposed last, replacing an earlier report for it.
        """

    def __iter__(self) -> PhipixelhuntIterator: ...

    def __next__(self) -> int:
        """
        The next resolution to evaluate.

        Raises:
            StopIteration: once the interval is within the tolerance.
        """
