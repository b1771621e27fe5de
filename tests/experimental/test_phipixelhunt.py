"""Golden-section search over integer resolutions."""
import pytest

from kivo.experimental.resolution_search import phipixelhunt
from kivo.experimental.resolution_search.phipixelhunt import PhipixelhuntIterator


def drive(search, metric):
    """Reports metric(r) for every proposal; returns the proposals."""
    proposals = []
    for resolution in search:
        proposals.append(resolution)
        search.set_resolution_target_metric(metric(resolution))
    return proposals


def test_golden_ratio_and_interior_points():
    assert phipixelhunt._GOLDEN_RATIO == 1.618033988749895
    search = PhipixelhuntIterator(128, 512)
    assert (search._mean_right, search._mean_left) == (274.67494832004036, 365.32505167995964)
    assert iter(search) is search


@pytest.mark.parametrize("low, high, message", [
    (10, 10, "min_resolution must be < max_resolution"), (0, 0, "min_resolution must be < max_resolution"),
    (-5, -10, "min_resolution must be < max_resolution"), (0, 10, "min_resolution must be > 0")])
def test_bad_ranges(low, high, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        PhipixelhuntIterator(low, high)


@pytest.mark.parametrize("low, high, tol, expected", [
    (128, 512, None, 38), (100, 105, None, 1), (128, 512, 0, 1), (128, 512, -3, 1), (128, 512, 20, 20),
    (128, 512, 0.5, 1)])
def test_tolerance(low, high, tol, expected):
    search = PhipixelhuntIterator(min_resolution=low, max_resolution=high, tol=tol)
    assert search.tol == expected and (search.min_resolution, search.max_resolution) == (low, high)


@pytest.mark.parametrize("low, high, optimum, proposals, best", [
    (128, 512, 300, [365, 275, 219, 309, 331, 296], 296),
    (100, 110, None, [106, 104, 108, 109], 106),  # equal metrics: the first reported wins
    (224, 256, 230, [244, 236, 232, 229, 227, 230], 230),
])
def test_proposals_and_best(low, high, optimum, proposals, best):
    search = PhipixelhuntIterator(low, high)
    metric = (lambda r: 0) if optimum is None else (lambda r: -(r - optimum) ** 2)
    assert drive(search, metric) == proposals
    assert all(type(r) is int for r in proposals)
    assert search.best_resolution == best
    with pytest.raises(StopIteration):  # ended for good
        next(search)
    if optimum == 300:
        assert search._left == pytest.approx(274.67, abs=0.01) and search._right == pytest.approx(309.30, abs=0.01)


def test_a_range_within_the_tolerance_proposes_nothing():
    search = PhipixelhuntIterator(1, 2)
    assert drive(search, lambda r: 0) == []
    with pytest.raises(ValueError, match="empty"):
        search.best_resolution


def test_a_proposal_without_report_is_proposed_again():
    search = PhipixelhuntIterator(128, 512)
    assert (next(search), next(search)) == (365, 365)


def test_a_report_before_the_first_proposal_goes_to_max_resolution():
    search = PhipixelhuntIterator(128, 512)
    search.set_resolution_target_metric(0)
    drive(search, lambda r: -(r - 300) ** 2)
    assert search.best_resolution == 512


def test_a_none_metric_fails_the_step_that_needs_it_and_changes_nothing():
    search = PhipixelhuntIterator(128, 512)
    assert next(search) == 365
    search.set_resolution_target_metric(None)
    assert next(search) == 275
    search.set_resolution_target_metric(-625)
    bounds = (search._left, search._right, search._mean_right, search._mean_left)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^Could not find metric value for resolution 365\.0$"):
            next(search)
    assert (search._left, search._right, search._mean_right, search._mean_left) == bounds


@pytest.mark.parametrize("resolution, key", [(2.5, 2), (3.5, 4), (365.3, 365)])
def test_rounding_of_private_lookups(resolution, key):
    search = PhipixelhuntIterator(1, 1000)
    assert search._update_current_resolution(resolution) == key
    search.set_resolution_target_metric(7)
    assert search._has_metric(resolution) and search._get_metric(float(key)) == 7
    with pytest.raises(TypeError):
        search._has_metric("365")


def test_unorderable_metrics_fail_with_the_comparison_error():
    search = PhipixelhuntIterator(128, 512)
    next(search)
    search.set_resolution_target_metric("high")
    next(search)
    search.set_resolution_target_metric(1.0)
    with pytest.raises(TypeError):
        next(search)
