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

.PHONY: all build test demo bench stubs clean
all: test

# No file prerequisites: the key already names the content, and a fresh checkout's mtimes say nothing.
# Under a lock, so clones that set up at the same time share one install.
$(HEAVY)/.complete:
	mkdir -p "$(CACHE_ROOT)"
	flock "$(CACHE_ROOT)/.lock" sh -ec 'test -f "$@" && exit 0; \
		rm -rf "$(HEAVY).partial" "$(HEAVY)"; \
		$(PYTHON) -m venv "$(HEAVY).partial"; \
		"$(HEAVY).partial/bin/python" -m pip install -r requirements-dev.txt -c constraints.txt; \
		touch "$(HEAVY).partial/.complete"; \
		mv "$(HEAVY).partial" "$(HEAVY)"'

$(VENV)/.linked: $(HEAVY)/.complete
	$(PYTHON) -m venv --clear $(VENV)
	site=$$($(VPY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])'); \
	heavy=$$(ls -d "$(HEAVY)"/lib/python*/site-packages); \
	echo "import site; site.addsitedir('$$heavy')" > "$$site/kivo-env.pth"
	touch "$@"

build: $(VENV)/.linked
	flock $(VENV)/.build-lock $(VPY) -m pip install --no-build-isolation --no-deps -q -e . \
		-Ccmake.define.KIVO_TEST_MODULES=ON

test: build
	$(VPY) -m pytest $(PYTEST_ARGS)

demo: build
	$(VPY) examples/quickstart.py

bench: build
	@set -e; for f in benchmarks/bench_*.py; do echo "== $$f"; $(VPY) "$$f"; done

stubs: build
	@set -e; for src in $$(find kivo -name '*.cpp' | sort); do \
		mod=$$(echo "$${src%.cpp}" | tr / .); \
		$(VPY) -m nanobind.stubgen -q -m "$$mod" -o "$${src%.cpp}.pyi"; \
	done

clean:
	rm -rf build $(VENV) tests/native/*.so
