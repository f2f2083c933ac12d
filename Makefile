# veltix: set-up, build and test in a virtual environment inside the repository.
PYTHON  ?= python3.11
VENV    := .venv
VPY     := $(VENV)/bin/python
STAMP   := $(VENV)/.deps-stamp
BUILD   := build/dev
JOBS    ?= $(shell nproc)

.PHONY: setup build test test-sanitize demo bench clean

setup: $(STAMP)

# The host stand-in is a distribution of its own (veltix-host-standin, import package velto), installed
# editable: in this environment `velto` is always the checkout's src/velto, so edits to it apply at once.
HOST_STANDIN := standins/velto-host

$(STAMP): pyproject.toml tools/requirements.py $(HOST_STANDIN)/pyproject.toml
	test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) tools/requirements.py > $(VENV)/requirements.txt
	$(VPY) -m pip install -q -r $(VENV)/requirements.txt
	$(VPY) -m pip install -q --no-deps --no-build-isolation -e $(HOST_STANDIN)
	touch $(STAMP)

# Builds are serialised with a lock: several shells may build the same tree at once.
CMAKE_CONFIGURE = cmake -S . -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja -DVELTIX_INPLACE=ON \
	    -DPython_EXECUTABLE=$(CURDIR)/$(VPY) \
	    -Dpybind11_DIR=$$($(VPY) -c "import pybind11; print(pybind11.get_cmake_dir())")

build: setup
	mkdir -p build
	flock build/.lock $(CMAKE_CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	flock build/.lock cmake --build $(BUILD) -j $(JOBS)
	$(VPY) -c "import sysconfig, pathlib; pathlib.Path(sysconfig.get_paths()['purelib'], 'veltix-dev.pth').write_text(str(pathlib.Path('src').resolve()) + '\n')"

test: build
	HF_HUB_OFFLINE=1 $(VPY) -m pytest -q

# The whole suite against modules built with AddressSanitizer and UndefinedBehaviorSanitizer. They are
# built into a copy of the tree (sources, tests and the files tests and their wheel builds read) under
# build/asan/tree, so the development build stays as it is;
# the ASan runtime is preloaded into the interpreter, with leak detection off (CPython keeps its
# objects alive at exit by design). `velto` is pure Python and comes, as everywhere in this environment,
# from the checkout's src/velto (the stand-in's editable install); the copy in the tree only serves the
# tests that build the stand-in's distribution.
ASAN_TREE := build/asan/tree
test-sanitize: setup
	rm -rf $(ASAN_TREE) && mkdir -p $(ASAN_TREE)
	cp -r src tests examples bench tools docs standins pyproject.toml README.md .gitignore $(ASAN_TREE)/
	find $(ASAN_TREE) \( -name '*.so' -o -name '__pycache__' \) -prune -exec rm -rf {} +
	flock build/.lock $(CMAKE_CONFIGURE) -B build/asan/cmake -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
	    -DVELTIX_SANITIZE=ON \
	    -DVELTIX_OUTPUT_ROOT=$(CURDIR)/$(ASAN_TREE) >/dev/null
	flock build/.lock cmake --build build/asan/cmake -j $(JOBS)
	cd $(ASAN_TREE) && HF_HUB_OFFLINE=1 PYTHONPATH=$(CURDIR)/$(ASAN_TREE)/src \
	    LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    $(CURDIR)/$(VPY) -m pytest -q -c $(CURDIR)/pyproject.toml --rootdir=. tests

# The quick start: a small random-weight FLUX pipeline, plain and smashed, on one seed.
demo: build
	HF_HUB_OFFLINE=1 $(VPY) examples/quickstart.py

# Benchmarks print ratios measured side by side in one run; QUICK=1 for a short smoke run.
bench: build
	for script in bench/*.py; do HF_HUB_OFFLINE=1 $(VPY) $$script $(if $(QUICK),--quick,) || exit 1; done
	HF_HUB_OFFLINE=1 $(VPY) bench/caching.py --model trained $(if $(QUICK),--quick,)
	HF_HUB_OFFLINE=1 $(VPY) bench/resampling.py --model trained --size 32 $(if $(QUICK),--quick,)

clean:
	rm -rf build
	find src -name '*.so' -delete
