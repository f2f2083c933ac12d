"""Quantization tests: the serving engine's stand-in first on the path, PyTorch's int4 operators given
CPU forms, FP-Quant's triton kernels cut to one launch configuration."""

import sys
from pathlib import Path

import pytest

_PLATFORM = str(Path(__file__).resolve().parents[1] / "platform")
if _PLATFORM not in sys.path:
    sys.path.insert(0, _PLATFORM)

import int4_cpu_kernels  # noqa: E402

int4_cpu_kernels.register()


@pytest.fixture
def fp_quant_kernels(monkeypatch):
    """FP-Quant's kernels autotune over five block sizes, each run several times: in triton's interpreter
    one block size is enough."""
    from fp_quant.module.triton import mxfp4, nvfp4

    for kernel in (mxfp4.mxfp4_forward_kernel, nvfp4.nvfp4_forward_kernel):
        monkeypatch.setattr(kernel, "configs", kernel.configs[:1])
