import logging
import pathlib
from typing import Union


INFO: int = 20

def prepare_log(log_path: Union[str, pathlib.Path, None] = None, create_log_directory: bool = True, log_format: str = '%(asctime)s %(message)s', logging_level: int = 20, logger_name: Union[str, None] = None, console_mode: bool = True) -> logging.Logger:
    """
    Prepare the logger `logger_name` (None: the root logger) and return it.

    log_path: file that also receives the records; None: no file logging.
    create_log_directory: create the directory of `log_path` first (default True).
    log_format: record format (default "%(asctime)s %(message)s").
    logging_level: the logger's level (default INFO).
    logger_name: name of the logger (default None, the root logger).
    console_mode: also write the records to standard output (default True).
    Propagation is switched off and the previous handlers are closed and replaced.
    """

def logging_config(log_path: Union[str, pathlib.Path, None] = None, create_log_directory: bool = True, log_format: str = '%(asctime)s %(message)s', logging_level: Union[int, None] = 20, logger_name: Union[str, None] = 'kivo_common_logger', console_mode: bool = True, logging_level_env_var_name: str = 'LOGGING_LEVEL'):
    """
    Prepare the logger `logger_name` (default "kivo_common_logger") as `prepare_log` does.

    logging_level: the level (default INFO); None reads it from the environment variable
    `logging_level_env_var_name` (default "LOGGING_LEVEL"), an integer; unset or not above 0
    gives WARNING. The other arguments are those of `prepare_log`.
    """

__all__: list = ['prepare_log', 'logging_config']
