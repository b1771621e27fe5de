# Every target sets itself up from nothing and is idempotent.
#
# The heavy dependencies (torch alone is several GB) live in one environment in the user's cache,
# keyed by the pins and requirements, so a fresh clone on the same machine reuses it. Each clone
# has a light .venv that sees that environment through a .pth file and holds the editable build
# of kivo; a rerun only recompiles the sources that changed (ninja, and ccache when present).

PYTHON     ?= python3.11
CACHE_ROOT ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/kivo
ENV_KEY    := $(shell cat constraints.txt requirements-dev.txt | sha256sum | cut -c1-16)
HEAVY      := $(CACHE_ROOT)/env-$(ENV_KEY)
VENV       := .venv
VPY        := $(VENV)/bin/python
PYTEST_ARGS ?=
# The suites run one worker per core the process may really use (a cgroup CPU quota counts), capped
# by the memory a worker needs (tests/conftest.py sizes "-n auto"); a later -n in PYTEST_ARGS wins.
# Tests that share a process group's run stay on one worker (tests/conftest.py groups them).
PYTEST_XDIST ?= -n auto --dist loadgroup

# The sanitizer build: its own build folder and virtual environment, so it never disturbs the
# plain one. Reports go to files; any report fails the run (UBSan keeps going to show them all).
SAN_VENV   := .venv-asan
SAN_PY     := $(SAN_VENV)/bin/python
SAN_BUILD  := build/asan
SAN_FLAGS  := -fsanitize=address,undefined -fno-omit-frame-pointer
SAN_LIBS   := $(shell $(or $(CXX),g++) -print-file-name=libasan.so) $(shell $(or $(CXX),g++) -print-file-name=libubsan.so)
SAN_REPORTS = $(CURDIR)/$(SAN_BUILD)/reports

.PHONY: all build test demo bench stubs clean sanitize
all: test

# No file prerequisites: the key already names the content, and a fresh checkout's mtimes say nothing.
# Under a lock, so clones that set up at the same time share one install. The environment is made
# where it stays (its scripts name their interpreter by path); the marker, written last, says it is whole.
$(HEAVY)/.complete:
	mkdir -p "$(CACHE_ROOT)"
	@flock -n "$(CACHE_ROOT)/.lock" true || echo "== waiting for another clone's install ($(CACHE_ROOT)/.lock)"
	flock "$(CACHE_ROOT)/.lock" sh -ec 'test -f "$@" && exit 0; \
		echo "== installing the dependency environment into $(HEAVY) (first run only, several GB)"; \
		rm -rf "$(HEAVY)"; \
		$(PYTHON) -m venv "$(HEAVY)"; \
		"$(HEAVY)/bin/python" -m pip install -r requirements-dev.txt -c constraints.txt; \
		touch "$@"'

# A light virtual environment that sees the heavy one through a .pth file.
%/.linked: $(HEAVY)/.complete
	$(PYTHON) -m venv --clear $*
	site=$$($*/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])'); \
	heavy=$$(ls -d "$(HEAVY)"/lib/python*/site-packages); \
	echo "import site; site.addsitedir('$$heavy')" > "$$site/kivo-env.pth"
	touch "$@"

# The compiler cache comes with the dependency environment. Its cache sits in the user's cache, and
# paths are hashed relative to the clone, so every clone on this machine (and CI after a session)
# reuses what another compiled. The launcher is looked up when a build starts, once the environment
# is in place.
CCACHE      := $(HEAVY)/bin/ccache
export CCACHE_DIR     ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/kivo-ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# The precompiled header is checked by content, not by its time stamps.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
LAUNCHER     = $(if $(shell test -x "$(CCACHE)" && echo yes),-Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))

N_EXTENSIONS := $(words $(shell find kivo -name '*.cpp'))

build: $(VENV)/.linked
	@echo "== compiling $(N_EXTENSIONS) extensions (only changed sources; the first build takes minutes)"
	flock $(VENV)/.build-lock $(VPY) -m pip install --no-build-isolation --no-deps -q -e . $(LAUNCHER) \
		-Ccmake.define.KIVO_TEST_MODULES=ON -Ccmake.define.KIVO_TEST_MODULE_DIR=$(CURDIR)/build/test-modules

# pytest rewrites every test module's asserts when it imports it (seconds a worker, three times that
# under the sanitizers) and keeps the result in __pycache__ unless bytecode files are turned off, as
# some environments do: the suites let it, so later workers and the sanitizer pass reuse them.
KEEP_PYC := PYTHONDONTWRITEBYTECODE=

test: build
	$(KEEP_PYC) KIVO_TEST_MODULE_DIR=$(CURDIR)/build/test-modules $(VPY) -m pytest $(PYTEST_XDIST) $(PYTEST_ARGS)

# Every module and test module built with AddressSanitizer and UndefinedBehaviorSanitizer, then the
# suite run under them. PYTHONMALLOC=malloc lets ASan see the interpreter's small allocations; leak
# detection is off because the interpreter keeps memory until exit by design. Small models reach
# the native code paths as whole ones do, so whole-architecture tables run one architecture per
# family here (KIVO_TEST_ONE_PER_FAMILY, see tests/conftest.py), and process-group deadlines
# stretch with the slower build (KIVO_TEST_TIMEOUT_SCALE). Line tables (-g1) are all the
# reports need for file and line, and compile and link far faster than full debug information.
sanitize: $(SAN_VENV)/.linked
	flock $(SAN_VENV)/.build-lock $(SAN_PY) -m pip install --no-build-isolation --no-deps -q -e . $(LAUNCHER) \
		-Cbuild-dir=$(SAN_BUILD) -Ccmake.build-type=Debug \
		-Ccmake.define.KIVO_TEST_MODULES=ON -Ccmake.define.KIVO_TEST_MODULE_DIR=$(CURDIR)/$(SAN_BUILD)/test-modules \
		'-Ccmake.define.CMAKE_CXX_FLAGS=$(SAN_FLAGS)' '-Ccmake.define.CMAKE_CXX_FLAGS_DEBUG=-O1 -g1' \
		'-Ccmake.define.CMAKE_MODULE_LINKER_FLAGS=$(SAN_FLAGS)' '-Ccmake.define.CMAKE_SHARED_LINKER_FLAGS=$(SAN_FLAGS)'
	rm -rf "$(SAN_REPORTS)" && mkdir -p "$(SAN_REPORTS)"
	@status=0; \
	$(KEEP_PYC) LD_PRELOAD="$(SAN_LIBS)" PYTHONMALLOC=malloc KIVO_TEST_WORKER_MB=4000 KIVO_TEST_ONE_PER_FAMILY=1 KIVO_TEST_TIMEOUT_SCALE=4 KIVO_TEST_MODULE_DIR=$(CURDIR)/$(SAN_BUILD)/test-modules \
	ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1:allocator_may_return_null=1:log_path=$(SAN_REPORTS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=0:log_path=$(SAN_REPORTS)/ubsan \
		$(SAN_PY) -m pytest -p no:cacheprovider $(PYTEST_XDIST) $(PYTEST_ARGS) || status=$$?; \
	if [ -n "$$(ls -A "$(SAN_REPORTS)")" ]; then \
		echo "== sanitizer reports:"; cat "$(SAN_REPORTS)"/*; exit 1; \
	fi; exit $$status

demo: build
	$(VPY) examples/quickstart.py
	$(VPY) examples/quantization.py
	$(VPY) examples/architecture_search.py
	$(VPY) examples/search_space.py

bench: build
	@set -e; for f in benchmarks/bench_*.py; do echo "== $$f"; $(VPY) "$$f"; done

# One stub per compiled module; tests/test_stubs.py fails when a committed stub differs from these.
stubs: build
	$(VPY) .ci/stubs.py

clean:
	rm -rf build $(VENV) $(SAN_VENV) tests/native/*.so
