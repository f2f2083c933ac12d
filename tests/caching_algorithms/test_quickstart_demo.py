"""The quick start that `make demo` runs prints its comparison table."""

import runpy
import sys
from pathlib import Path

import torch

QUICKSTART = Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


def test_quickstart_prints_the_table(monkeypatch, capsys):
    monkeypatch.setattr(sys, "argv", [str(QUICKSTART), "--steps", "8", "--cacher", "auto"])
    threads = torch.get_num_threads()
    try:
        runpy.run_path(str(QUICKSTART), run_name="__main__")
    finally:
        torch.set_num_threads(threads)  # the quick start caps them for its own process
    lines = capsys.readouterr().out.splitlines()
    header = next(i for i, line in enumerate(lines) if line.startswith("run"))
    columns = ["run", "wall", "time", "speed-up", "transformer", "calls", "deviation"]
    assert lines[header].split() == columns
    plain, smashed = lines[header + 1].split(), lines[header + 2].split()
    assert plain[0] == "plain" and plain[4:7] == ["8", "/", "8"]
    assert smashed[0] == "smashed" and int(smashed[4]) < 8 and float(smashed[-1]) > 0
