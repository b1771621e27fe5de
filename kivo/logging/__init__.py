"""Loggers, running means and TensorBoard reports for training scripts."""
from kivo.logging.logging import logging_config, prepare_log
from kivo.logging.trackers import RunningMeanLogger
