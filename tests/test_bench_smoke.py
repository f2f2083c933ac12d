"""Every benchmark script runs in its quick mode and prints its table (timings are not checked)."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[1] / "bench"
# The first words of each script's table header; a script not listed only has to run.
HEADERS = {
    "agent.py": ["run", "trials", "complete", "ms/trial", "trials/min"],
    "caching.py": ["run", "speed-up", "median", "s", "full", "fwd", "rel", "L2", "PSNR", "dB", "front"],
    "latent_hooks.py": ["call", "bare", "ns", "C++", "ns", "Python", "ns", "C++", "over", "Py", "over", "ratio"],
    "quantization.py": ["measure", "veltix", "reference", "ratio"],
    "overhead.py": ["backbone", "call", "µs", "overhead", "µs", "vs", "direct", "vs", "registry"],
    "ring.py": ["ranks", "threads", "cores", "ms/call", "speed-up", "vs", "same", "cores"],
    "resampling.py": ["family", "run", "speed-up", "median", "s", "rel", "L2", "tokens", "per", "step"],
    "training.py": ["run", "steps/s", "vs", "hand-written"],
    "recovery.py": ["method", "trainable", "%", "gap", "recovered", "%", "held-out", "loss", "time", "s"],
    "toolkit_calls.py": ["call", "C++", "ns", "Python", "ns", "ratio"],
}


@pytest.mark.parametrize("script", sorted(p.name for p in BENCH.glob("*.py")))
def test_bench_script_runs_quick(script):
    env = dict(os.environ, HF_HUB_OFFLINE="1")
    done = subprocess.run(
        [sys.executable, str(BENCH / script), "--quick"],
        capture_output=True, text=True, env=env, timeout=300,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert lines, "printed nothing"
    header = HEADERS.get(script)
    if header is not None:
        at = next((i for i, line in enumerate(lines) if line.split() == header), None)
        assert at is not None, done.stdout
        rows = [line for line in lines[at + 1 :] if line.strip()]
        assert rows and len(rows[0].split()) >= 3, done.stdout
