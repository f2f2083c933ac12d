"""Shared test set-up: no hub access, the source tree importable, one torch thread per test, the tiny
pipelines as fixtures.

Each pipeline fixture builds a fresh pipeline, since tests install wrappers on it. The builders
and their call-argument helpers live in `fixtures.pipelines` for tests that need other seeds.
"""

import os

# Triton kernels (FP-Quant's) run on the CPU in triton's interpreter. Triton reads this once, when it is
# first imported, and diffusers, transformers and peft import it: it must come before any of them.
os.environ["TRITON_INTERPRET"] = "1"

import sys  # noqa: E402
from pathlib import Path  # noqa: E402

import pytest  # noqa: E402
import torch  # noqa: E402

os.environ.setdefault("HF_HUB_OFFLINE", "1")

# `fixtures` is imported from this folder; until `make build` has put src/ on the interpreter's
# path, the pure-Python parts import from the source tree.
_TESTS = Path(__file__).resolve().parent
for _path in (str(_TESTS), str(_TESTS.parent / "src")):
    if _path not in sys.path:
        sys.path.insert(0, _path)
# Interpreters the tests start (benchmark scripts, fresh-import checks) import this tree too, not whatever
# tree the environment's path file names.
os.environ["PYTHONPATH"] = os.pathsep.join(
    [str(_TESTS.parent / "src")] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
)


@pytest.fixture(autouse=True)
def one_torch_thread():
    """The tiny models run fastest on one thread, and several threads per test slow to a crawl when
    other jobs share the machine; the setting is restored after each test."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.fixture
def flux_pipe():
    from fixtures.pipelines import tiny_flux_pipeline

    return tiny_flux_pipeline()


@pytest.fixture
def sd_pipe():
    from fixtures.pipelines import tiny_sd_pipeline

    return tiny_sd_pipeline()


@pytest.fixture
def toy_pipe():
    from fixtures.pipelines import toy_pipeline

    return toy_pipeline()
