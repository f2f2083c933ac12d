"""Every benchmark script runs in its quick mode and prints its table (timings are not checked)."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[1] / "bench"
# Command lines beyond each script's bare `--quick` run; "{tmp}" stands for a temporary directory.
VARIANTS = [
    ("caching.py", ("--model", "trained", "--grid", "{tmp}/grid.png")),
    ("resampling.py", ("--model", "trained", "--size", "32", "--grid", "{tmp}/grid.png")),
]
# The first words of each command line's table header; one not listed only has to run.
HEADERS = {
    "agent.py": ["run", "trials", "complete", "ms/trial", "trials/min"],
    "caching.py": ["run", "speed-up", "median", "s", "full", "fwd", "rel", "L2", "PSNR", "dB", "front"],
    "caching.py --model trained": [
        "run", "speed-up", "median", "s", "full", "fwd", "acc", "%", "FD", "rel", "L2", "front"
    ],
    "latent_hooks.py": ["call", "bare", "ns", "C++", "ns", "Python", "ns", "C++", "over", "Py", "over", "ratio"],
    "quantization.py": ["measure", "veltix", "reference", "ratio"],
    "overhead.py": ["backbone", "call", "µs", "overhead", "µs", "vs", "direct", "vs", "registry"],
    "ring.py": ["ranks", "threads", "cores", "ms/call", "speed-up", "vs", "same", "cores"],
    "resampling.py": ["family", "run", "speed-up", "median", "s", "rel", "L2", "tokens", "per", "step"],
    "resampling.py --model trained": [
        "run", "speed-up", "median", "s", "full", "fwd", "acc", "%", "FD", "rel", "L2", "front"
    ],
    "training.py": ["run", "steps/s", "vs", "hand-written"],
    "recovery.py": [
        "method", "trainable", "%", "gap", "recovered", "%", "sd", "range", "%", "held-out", "loss", "sd", "time", "s"
    ],
    "toolkit_calls.py": ["call", "C++", "ns", "Python", "ns", "ratio"],
    "trained.py": ["run", "samples", "accuracy", "%", "FD"],
}
COMMANDS = [(p.name, ()) for p in sorted(BENCH.glob("*.py"))] + VARIANTS


@pytest.mark.parametrize("script, extra", COMMANDS, ids=[" ".join((s,) + e[:2]) for s, e in COMMANDS])
def test_bench_script_runs_quick(script, extra, tmp_path):
    env = dict(os.environ, HF_HUB_OFFLINE="1")
    args = [arg.format(tmp=tmp_path) for arg in extra]
    done = subprocess.run(
        [sys.executable, str(BENCH / script), "--quick", *args],
        capture_output=True, text=True, env=env, timeout=300,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert lines, "printed nothing"
    header = HEADERS.get(" ".join((script,) + extra[:2]))
    if header is not None:
        at = next((i for i, line in enumerate(lines) if line.split() == header), None)
        assert at is not None, done.stdout
        rows = [line for line in lines[at + 1 :] if line.strip()]
        assert rows and len(rows[0].split()) >= 3, done.stdout
    for arg in args:
        if arg.endswith(".png"):
            assert Path(arg).stat().st_size > 0, f"{arg} not written"
