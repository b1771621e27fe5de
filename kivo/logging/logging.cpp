// Loggers for training scripts: one format, a level, an optional console and an optional file.
#include "kivo/class_builder.hpp"

namespace {

// Sets up a Python logger from scratch: it takes the logger by name, drops its old handlers, sets
// the level and adds a console handler, a file handler, both or neither. `logging_config` is a
// front end that first settles the level, from its argument or an environment variable, and then
// calls `prepare_log` and discards the returned logger. The state lives in Python's logging
// registry, so a second call with the same name reconfigures the same logger.
nb::object prepare_log(nb::handle log_path, nb::handle create_log_directory, nb::handle log_format,
                       nb::handle logging_level, nb::handle logger_name, nb::handle console_mode) {
    kivo::check_str_or_none(log_format, "log_format");
    nb::handle logging = kivo::import_cached("logging");
    // Built before the logger is touched, so a format that Formatter rejects leaves the old
    // handlers in place.
    nb::object formatter = logging.attr("Formatter")(log_format);
    nb::object logger = logging.attr("getLogger")(logger_name);
    // Without this a named logger would also hand its records to the root logger's handlers, and a
    // line could appear twice.
    nb::setattr(logger, "propagate", nb::bool_(false));
    nb::list old = kivo::as_list(logger.attr("handlers"));
    // The logger gets a new list before the old handlers are closed, so it no longer refers to a
    // handler that is being closed.
    nb::setattr(logger, "handlers", nb::list());
    // Dropped handlers are closed, so reconfiguring never leaks a file; a stream handler's
    // close() leaves its stream open.
    for (nb::handle handler : old) handler.attr("close")();
    logger.attr("setLevel")(logging_level);
    if (kivo::truthy(console_mode)) {
        nb::object handler = logging.attr("StreamHandler")(kivo::import_cached("sys").attr("stdout"));
        handler.attr("setFormatter")(formatter);
        logger.attr("addHandler")(handler);
    }
    if (!log_path.is_none()) {
        if (kivo::truthy(create_log_directory)) {
            nb::handle os_path = kivo::import_cached("os.path");
            // "runs/a/train.log" gives "runs/a", while "train.log" gives an empty string.
            nb::object log_dir = os_path.attr("dirname")(log_path);
            // A bare file name lies in the current directory: nothing to create.
            if (kivo::truthy(log_dir))
                kivo::import_cached("os").attr("makedirs")(log_dir, "exist_ok"_a = true);
        }
        // FileHandler opens the file on construction, so the directory has to exist by now. Its
        // default mode appends, so an existing log is continued.
        nb::object file_handler = logging.attr("FileHandler")(log_path);
        file_handler.attr("setFormatter")(formatter);
        logger.attr("addHandler")(file_handler);
    }
    return logger;
}

nb::object logging_config(nb::handle log_path, nb::handle create_log_directory, nb::handle log_format,
                          nb::handle logging_level, nb::handle logger_name, nb::handle console_mode,
                          nb::handle logging_level_env_var_name) {
    kivo::check_str_or_none(log_format, "log_format");
    kivo::check_str_or_none(logging_level_env_var_name, "logging_level_env_var_name");
    nb::object level = nb::borrow(logging_level);
    // None alone selects the environment; an explicit 0 is passed on as it is.
    if (level.is_none()) {
        // The default -1 stands for an unset variable: it passes through int() and, not being
        // above 0, ends as WARNING. "10" gives level 10, "0" gives WARNING, and "debug" makes
        // int() raise before the logger is changed.
        nb::object raw = kivo::import_cached("os").attr("environ").attr("get")(logging_level_env_var_name, -1);
        nb::object parsed = kivo::builtins().attr("int")(raw);
        // The comparison returns 1, 0 or, on a Python error, -1, so the error case must be handled
        // before the result serves as a condition.
        int positive = PyObject_RichCompareBool(parsed.ptr(), nb::int_(0).ptr(), Py_GT);
        if (positive < 0) kivo::raise_current();
        level = positive ? parsed : kivo::import_cached("logging").attr("WARNING");
    }
    prepare_log(log_path, create_log_directory, log_format, level, logger_name, console_mode);
    return nb::none();
}

}  // namespace

NB_MODULE(logging, m) {
    nb::handle logging = kivo::import_cached("logging");
    m.attr("Logger") = logging.attr("Logger");
    m.attr("Path") = kivo::import_cached("pathlib").attr("Path");
    m.attr("INFO") = logging.attr("INFO");
    kivo::def(m, "prepare_log", prepare_log,
              "(log_path: Optional[Union[str, Path]] = None, create_log_directory: bool = True, "
              "log_format: str = '%(asctime)s %(message)s', logging_level: int = INFO, "
              "logger_name: Optional[str] = None, console_mode: bool = True) -> Logger",
              "Prepare the logger `logger_name` (None: the root logger) and return it.\n\n"
              "log_path: file that also receives the records; None: no file logging.\n"
              "create_log_directory: create the directory of `log_path` first (default True).\n"
              "log_format: record format (default \"%(asctime)s %(message)s\").\n"
              "logging_level: the logger's level (default INFO).\n"
              "logger_name: name of the logger (default None, the root logger).\n"
              "console_mode: also write the records to standard output (default True).\n"
              "Propagation is switched off and the previous handlers are closed and replaced.");
    kivo::def(m, "logging_config", logging_config,
              "(log_path: Optional[Union[str, Path]] = None, create_log_directory: bool = True, "
              "log_format: str = '%(asctime)s %(message)s', logging_level: Optional[int] = INFO, "
              "logger_name: Optional[str] = 'kivo_common_logger', console_mode: bool = True, "
              "logging_level_env_var_name: str = 'LOGGING_LEVEL')",
              "Prepare the logger `logger_name` (default \"kivo_common_logger\") as `prepare_log` does.\n\n"
              "logging_level: the level (default INFO); None reads it from the environment variable\n"
              "`logging_level_env_var_name` (default \"LOGGING_LEVEL\"), an integer; unset or not above 0\n"
              "gives WARNING. The other arguments are those of `prepare_log`.");
    kivo::set_all(m, {"prepare_log", "logging_config"});
}
