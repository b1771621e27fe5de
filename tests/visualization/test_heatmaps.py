import numpy as np
import pytest
import torch

from kivo.latency import Arborlagbox
from kivo.visualization import plot_latency_heatmap, plot_probability_heatmap

plt = pytest.importorskip("matplotlib.pyplot")


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def drawn_cells(fig):
    mesh = fig.axes[0].collections[0]
    return np.ma.getmaskarray(mesh.get_array()), np.ma.getdata(mesh.get_array())


def test_short_blocks_are_padded_and_masked_and_the_container_is_kept():
    rows = [[1.0, 2.0, 3.0], [1.0, 0.0, -0.5, 4.0, 5.0], [6.0, 7.0]]
    container = Arborlagbox("cpu", 12.6, rows)
    fig = plot_latency_heatmap(container)
    mask, _ = drawn_cells(fig)
    expected = np.array([[0, 0, 0, 1, 1], [0, 0, 1, 0, 0], [0, 0, 1, 1, 1]], bool)
    assert mask.reshape(3, 5).tolist() == expected.tolist()  # -0.5 hidden, 0.0 drawn
    assert [len(r) for r in container.operations_latencies] == [3, 5, 2]
    ax = fig.axes[0]
    assert ax.get_title() == "Latency heatmap [type=cpu]\nConstant latency: 13"
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Operation index", "Block index")


@pytest.mark.parametrize("latency_type, constant, text", [
    ("cpu", 2.5, "[type=cpu]\nConstant latency: 2"), ("cpu", 3.5, "[type=cpu]\nConstant latency: 4"),
    (None, 0.4, "[type=None]\nConstant latency: 0"),
])
def test_the_latency_title(latency_type, constant, text):
    fig = plot_latency_heatmap(Arborlagbox(latency_type, constant, [[1.0]]))
    assert fig.axes[0].get_title() == "Latency heatmap " + text


def test_the_title_size_follows_the_default_font_size_only(monkeypatch):
    monkeypatch.setitem(plt.rcParams, "font.size", 30)
    for fig in (plot_latency_heatmap(Arborlagbox("cpu", 1.0, [[1.0]])), plot_probability_heatmap([[0.5]])):
        assert fig.axes[0].title.get_fontsize() == 15


@pytest.mark.parametrize("probabilities", [
    [[0.2, 3.0], [0.5, -1.0]],
    np.array([[0.2, 3.0], [0.5, -1.0]]),
    [torch.tensor([0.2, 3.0], requires_grad=True), torch.tensor([0.5, -1.0])],
])
def test_the_probability_colour_range_stays_fixed(probabilities):
    fig = plot_probability_heatmap(probabilities)
    mesh = fig.axes[0].collections[0]
    assert mesh.get_clim() == (0.0, 1.0)
    assert np.allclose(drawn_cells(fig)[1].reshape(2, 2), [[0.2, 3.0], [0.5, -1.0]])
    assert fig.axes[0].get_title() == "Probability heatmap"


def test_ragged_probabilities_are_masked():
    fig = plot_probability_heatmap([[0.2, 0.3, 0.5], [1.0]])
    assert drawn_cells(fig)[0].reshape(2, 3).tolist() == [[False] * 3, [False, True, True]]


def test_both_figures_save_as_png(tmp_path):
    figures = [plot_latency_heatmap(Arborlagbox("cpu", 1.0, [[1.0, 2.0]]), True, (4, 3)),
               plot_probability_heatmap([[0.4, 0.6]], annotate_values=True, figsize=(4, 3))]
    assert figures[0] is not figures[1]
    for i, fig in enumerate(figures):
        assert tuple(fig.get_size_inches()) == (4, 3)
        fig.savefig(tmp_path / f"{i}.png")
        assert (tmp_path / f"{i}.png").read_bytes()[:4] == b"\x89PNG"


def test_an_empty_container_fails_before_any_figure():
    before = plt.get_fignums()
    with pytest.raises(ValueError):
        plot_latency_heatmap(Arborlagbox("cpu", 1.0, []))
    assert plt.get_fignums() == before
