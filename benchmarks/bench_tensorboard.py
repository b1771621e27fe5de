"""One per-step search report against drawing the same probability table with seaborn and handing
the figure to the same writer directly: a search space of 20 blocks of 6 operations, one run."""
import os
from types import SimpleNamespace

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib.pyplot as plt
import numpy as np
import seaborn as sns
import torch

from kivo.logging.tensorboard import kivo_log_step
from kivo.optimize import KivoSearchOptimizer
from timing import interleaved_best_times

torch.manual_seed(0)
probabilities = [torch.softmax(torch.randn(6), 0) for _ in range(20)]
space = SimpleNamespace(latency_type=None, architecture_probabilities=probabilities)


class StandIn(KivoSearchOptimizer):
    def __init__(self):
        pass

    search_space = property(lambda self: space)


class Writer:
    def add_figure(self, tag, figure, global_step=None):
        figure.canvas.draw()  # what a writer does with a figure: render it
        plt.close(figure)

    def add_scalar(self, tag, value, global_step=None):
        pass


writer, optimizer = Writer(), StandIn()


def through_report():
    kivo_log_step(writer, optimizer, 0)


def direct():
    table = np.array([p.detach().numpy() for p in probabilities])
    fig, ax = plt.subplots()
    sns.heatmap(table, vmin=0.0, vmax=1.0, linewidth=1.0, ax=ax,
                cmap=sns.cubehelix_palette(start=2, rot=0, dark=0, light=0.95, as_cmap=True))
    plt.title("Probability heatmap", fontsize=15)  # the same figure: title and labels included
    plt.xlabel("Operation index")
    plt.ylabel("Block index")
    writer.add_figure("search/batch_probabilities", fig, global_step=0)


best = interleaved_best_times({"report": through_report, "direct": direct}, rounds=10)
print(f"kivo_log_step: {best['report'] * 1e3:.1f} ms, seaborn + writer {best['direct'] * 1e3:.1f} ms, "
      f"ratio {best['report'] / best['direct']:.3f} (goal <= 1.1)")
