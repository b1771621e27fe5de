import io
import logging
import sys

import pytest

from kivo.logging.logging import logging_config, prepare_log


@pytest.fixture
def fresh_name(request):
    name = f"kivo-test-{request.node.name}"
    yield name
    logger = logging.getLogger(name)
    for handler in logger.handlers:
        handler.close()
    logger.handlers = []


@pytest.fixture
def root_restored():
    root = logging.getLogger()
    saved = (root.handlers[:], root.level, root.propagate)
    yield root
    for handler in root.handlers:
        if handler not in saved[0]:
            handler.close()
    root.handlers, root.propagate = saved[0], saved[2]
    root.setLevel(saved[1])


def test_the_root_logger_writes_time_stamp_and_message_to_the_current_stdout(root_restored, monkeypatch):
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    logger = prepare_log()
    assert logger is root_restored
    assert (logger.propagate, logger.level, len(logger.handlers)) == (False, 20, 1)
    assert logger.handlers[0].stream is out
    logger.info("hello")
    line = out.getvalue().rstrip("\n")
    assert line.endswith(" hello") and line[:4].isdigit()


def test_a_second_call_replaces_and_closes_the_first_handlers(fresh_name, tmp_path):
    first = prepare_log(tmp_path / "a.log", logger_name=fresh_name)
    old_file = first.handlers[1]
    second = prepare_log(logger_name=fresh_name, console_mode=False)
    assert second is first and second.handlers == []
    assert old_file.stream is None  # the file was released
    assert not sys.stdout.closed


def test_a_missing_chain_of_directories_is_created_and_a_second_call_appends(fresh_name, tmp_path):
    path = tmp_path / "x" / "y" / "run.log"
    for message in ("one", "two"):
        prepare_log(str(path), logger_name=fresh_name, console_mode=False).info(message)
    prepare_log(logger_name=fresh_name, console_mode=False)
    assert [line.split(" ", 2)[-1] for line in path.read_text().splitlines()] == ["one", "two"]


def test_a_bare_file_name_lies_in_the_current_directory(fresh_name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    prepare_log("bare.log", logger_name=fresh_name, console_mode=False).info("here")
    prepare_log(logger_name=fresh_name, console_mode=False)
    assert (tmp_path / "bare.log").read_text().endswith("here\n")


def test_a_missing_directory_without_creation_raises_and_keeps_the_console(fresh_name, tmp_path):
    with pytest.raises(FileNotFoundError):
        prepare_log(tmp_path / "none" / "a.log", create_log_directory=False, logger_name=fresh_name)
    logger = logging.getLogger(fresh_name)
    assert [type(h) for h in logger.handlers] == [logging.StreamHandler] and not logger.propagate


@pytest.mark.parametrize("value, level", [
    (None, 30), ("10", 10), (" 15 ", 15), ("0", 30), ("-3", 30), ("DEBUG", ValueError),
])
def test_the_level_from_the_environment(fresh_name, monkeypatch, value, level):
    if value is None:
        monkeypatch.delenv("LOGGING_LEVEL", raising=False)
    else:
        monkeypatch.setenv("LOGGING_LEVEL", value)
    if level is ValueError:
        with pytest.raises(ValueError):
            logging_config(logging_level=None, logger_name=fresh_name, console_mode=False)
        assert logging.getLogger(fresh_name).propagate  # untouched
        return
    assert logging_config(logging_level=None, logger_name=fresh_name, console_mode=False) is None
    assert logging.getLogger(fresh_name).level == level


def test_the_common_logger_and_another_variable(fresh_name, monkeypatch):
    monkeypatch.setenv("LOGGING_LEVEL", "10")
    monkeypatch.setenv("MY_LEVEL", "40")
    logging_config(console_mode=False)
    common = logging.getLogger("kivo_common_logger")
    assert common.level == 20 and common.handlers == []
    logging_config(logging_level=None, logger_name=fresh_name, console_mode=False, logging_level_env_var_name="MY_LEVEL")
    assert logging.getLogger(fresh_name).level == 40


@pytest.mark.parametrize("call, name", [
    (lambda n: prepare_log(log_format=1, logger_name=n), "log_format"),
    (lambda n: logging_config(log_format=1, logger_name=n), "log_format"),
    (lambda n: logging_config(logging_level_env_var_name=1, logger_name=n), "logging_level_env_var_name"),
])
def test_text_arguments_are_checked_before_any_work(fresh_name, call, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got int\)$"):
        call(fresh_name)
    assert logging.getLogger(fresh_name).propagate
