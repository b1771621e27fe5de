"""Latency interfaces and the latency container."""
from kivo.latency.arborlagbox import Arborlagbox
