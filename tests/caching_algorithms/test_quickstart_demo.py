"""The quick start that `make demo` runs prints its comparison table."""

import runpy
import sys
from pathlib import Path

import pytest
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


@pytest.mark.parametrize(
    "argv, shown",
    [
        (["--steps", "0"], "argument --steps: 0 is not a step count: give 1 or more"),
        (["--steps", "-3"], "argument --steps: -3 is not a step count"),
        (["--steps", "two"], "argument --steps: 'two' is not a whole number"),
        (["--help"], "compare it with the plain pipeline on the same seed."),
    ],
)
def test_command_line(monkeypatch, capsys, argv, shown):
    monkeypatch.setattr(sys, "argv", [str(QUICKSTART), *argv])
    with pytest.raises(SystemExit) as done:
        runpy.run_path(str(QUICKSTART), run_name="__main__")
    out = capsys.readouterr()
    assert done.value.code == (0 if argv == ["--help"] else 2)
    assert shown in " ".join((out.out + out.err).split())
