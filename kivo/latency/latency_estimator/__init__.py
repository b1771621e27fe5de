"""Measured latency: time events, item records and the estimator that times a model through hooks."""
from kivo.latency.latency_estimator.clockmark import CPUClockmark, CUDAClockmark, Clockmark
from kivo.latency.latency_estimator.lagentry import Lagentry
