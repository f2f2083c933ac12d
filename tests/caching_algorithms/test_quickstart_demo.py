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
    torch.set_num_threads(3)
    try:
        runpy.run_path(str(QUICKSTART), run_name="__main__")
        pinned = torch.get_num_threads()
    finally:
        torch.set_num_threads(threads)  # the quick start sets them for its own process
    # One thread by default, whatever the process had: timings of several swing on a busy machine.
    assert pinned == 1
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].endswith("8 steps, seed 0, cacher 'auto', 1 torch thread")
    header = next(i for i, line in enumerate(lines) if line.startswith("run"))
    columns = ["run", "wall", "time", "speed-up", "ceiling", "transformer", "calls", "deviation"]
    assert lines[header].split() == columns
    plain, smashed = lines[header + 1].split(), lines[header + 2].split()
    assert plain[0] == "plain" and plain[5:8] == ["8", "/", "8"]
    assert smashed[0] == "smashed" and int(smashed[5]) < 8 and float(smashed[-1]) > 0
    assert smashed[4] == f"{8 / int(smashed[5]):.2f}x"  # the ceiling the saved transformer calls allow
    assert "median of 3 rounds in which plain and smashed take turns" in "\n".join(lines)


def test_a_burst_of_load_slows_one_round_not_the_speed_up(monkeypatch):
    """Plain and smashed take turns: a burst during one plain run does not go into the median ratio."""
    quickstart = runpy.run_path(str(QUICKSTART), run_name="quickstart")
    clock = [0.0]
    plain_runs = []
    computed = []

    def run(cost, calls):
        def call(**kwargs):
            clock[0] += cost(len(plain_runs))
            computed.extend([1] * calls)
            return [torch.zeros(1)]

        return call

    def plain_cost(_):
        plain_runs.append(1)
        return 20.0 if len(plain_runs) == 2 else 2.0  # the first timed plain run meets a burst

    monkeypatch.setattr(quickstart["time"], "perf_counter", lambda: clock[0])
    results = quickstart["timed_rounds"](
        {"plain": run(plain_cost, 8), "smashed": run(lambda _: 1.0, 4)}, steps=8, seed=0, computed=computed
    )
    assert len(plain_runs) == 4  # one untimed round, then 3
    assert results["plain"][1:] == (2.0, 8, 1.0)
    assert results["smashed"][1:] == (1.0, 4, 2.0)


def test_one_step_and_the_help(monkeypatch, capsys):
    monkeypatch.setattr(sys, "argv", [str(QUICKSTART), "--help"])
    with pytest.raises(SystemExit):
        runpy.run_path(str(QUICKSTART), run_name="__main__")
    shown = " ".join(capsys.readouterr().out.split())
    for text in ("the step-caching algorithm to smash with (default: periodic)",
                 "seed of the prompt embeddings and the starting noise (default: 0)",
                 "(1 or more) (default: 28)", "can swing the speed-up on a busy machine (default: 1)",
                 "docs/algorithms.md"):
        assert text in shown
    quickstart = runpy.run_path(str(QUICKSTART), run_name="quickstart")
    assert quickstart["plural"](1, "step") == "1 step" and quickstart["plural"](28, "step") == "28 steps"


@pytest.mark.parametrize(
    "argv, shown",
    [
        (["--steps", "0"], "argument --steps: 0 is not a step count: give 1 or more"),
        (["--steps", "-3"], "argument --steps: -3 is not a step count"),
        (["--steps", "two"], "argument --steps: 'two' is not a whole number"),
        (["--threads", "0"], "argument --threads: 0 is not a thread count: give 1 or more"),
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
