"""Heat maps of operation latencies and probabilities of a search space."""
from kivo.visualization.latency import plot_latency_heatmap
from kivo.visualization.search import plot_probability_heatmap
