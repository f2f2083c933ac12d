# veltix: set-up, build and test in a virtual environment inside the repository.
PYTHON  ?= python3.11
VENV    := .venv
VPY     := $(VENV)/bin/python
STAMP   := $(VENV)/.deps-stamp
BUILD   := build/dev
JOBS    ?= $(shell nproc)

.PHONY: setup build test demo bench clean

setup: $(STAMP)

$(STAMP): pyproject.toml tools/requirements.py
	test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) tools/requirements.py > $(VENV)/requirements.txt
	$(VPY) -m pip install -q -r $(VENV)/requirements.txt
	touch $(STAMP)

# Builds are serialised with a lock: several shells may build the same tree at once.
build: setup
	mkdir -p build
	flock build/.lock cmake -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	    -DCMAKE_BUILD_TYPE=Release -DVELTIX_INPLACE=ON \
	    -DPython_EXECUTABLE=$(CURDIR)/$(VPY) \
	    -Dpybind11_DIR=$$($(VPY) -c "import pybind11; print(pybind11.get_cmake_dir())") >/dev/null
	flock build/.lock cmake --build $(BUILD) -j $(JOBS)
	$(VPY) -c "import sysconfig, pathlib; pathlib.Path(sysconfig.get_paths()['purelib'], 'veltix-dev.pth').write_text(str(pathlib.Path('src').resolve()) + '\n')"

test: build
	HF_HUB_OFFLINE=1 $(VPY) -m pytest -q

# The quick start: a small random-weight FLUX pipeline, plain and smashed, on one seed.
demo: build
	HF_HUB_OFFLINE=1 $(VPY) examples/quickstart.py

# Benchmarks print ratios measured side by side in one run; QUICK=1 for a short smoke run.
bench: build
	for script in bench/*.py; do HF_HUB_OFFLINE=1 $(VPY) $$script $(if $(QUICK),--quick,) || exit 1; done
	HF_HUB_OFFLINE=1 $(VPY) bench/caching.py --model trained $(if $(QUICK),--quick,)

clean:
	rm -rf build
	find src -name '*.so' -delete
