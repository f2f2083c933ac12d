"""Trials per minute of the agent's sampled search, and what its machinery adds to each trial against a
bare optuna loop.

Both runs search the caching and compilation algorithms of the tiny random-weight FLUX pipeline of the
tests (6 steps, 32x32) with one prompt and the tests' deterministic metrics (block calls, closeness to
the base output), and stop after the same number of completed trials:

- sampled_search: the module function as the agent calls it (base evaluation, Pareto callback and run
  folder, trial-limit callback, logging, the study written at the end);
- bare optuna loop: the same NSGA-II sampler and seed, the same drawing of a configuration, a duplicate
  draw skipped the same way, the same deep copy, smash, evaluation and clean-up per trial; no callbacks,
  no folders, no logging.

Only the study phase is timed (from the first draw to the end of the last trial's callbacks), so the base
evaluation and the final writes do not count. The overhead is split into what the search does around a
trial: drawing (which both runs do), the duplicate scan (replayed on the study's parameters, as the
search does it: a list membership test), the Pareto pass, the trial-limit callback, the memory clean-up
after each trial (a full garbage-collector pass) and counting the completed trials (optuna copies the
study's trials for it); "other" is the rest (the per-trial log lines and bookkeeping). Rounds alternate the two runs;
medians are shown.

    python bench/agent.py [--quick] [--trials N] [--rounds N]
"""
import argparse
import copy
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import joblib
import optuna
import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from fixtures.agent import flux_datamodule, flux_task  # noqa: E402
from fixtures.pipelines import tiny_flux_pipeline  # noqa: E402
from velto import VeltoModel  # noqa: E402
from veltix import SmashConfig  # noqa: E402
import veltix.tuning_agent.sampled_search as search_module  # noqa: E402
from veltix.tuning_agent.agent_search_tools import (  # noqa: E402
    construct_possible_methods_dict,
    sample_configuration,
)
from velto.evaluation.evaluation_agent import EvaluationAgent  # noqa: E402
from velto.logging.logger import velto_logger  # noqa: E402
from veltix.smash import smash  # noqa: E402

GROUPS = ["cacher", "compiler"]
SEED = 42
TARGETS = ["latency", "closeness"]


class Timed:
    """Wraps a function and sums the time spent in it; remembers when it was first called."""

    def __init__(self, function):
        self.function, self.seconds, self.calls, self.first = function, 0.0, 0, None

    def __call__(self, *args, **kwargs):
        start = time.perf_counter()
        if self.first is None:
            self.first = start
        try:
            return self.function(*args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - start
            self.calls += 1


def new_config():
    config = SmashConfig()
    config.add_data(flux_datamodule(1))
    return config


def cast(model, device):
    pass


def run_sampled_search(n_trials, log_dir):
    """(study phase seconds, trials, complete sampled trials, part seconds, the study's parameters)."""
    parts = {}
    for name in ("sample_configuration", "best_trial_callback", "n_complete_trials_callback",
                 "safe_memory_cleanup", "get_successful_trials"):
        parts[name] = Timed(getattr(search_module, name))
        setattr(search_module, name, parts[name])
    final = Timed(search_module.construct_final_config)
    search_module.construct_final_config = final
    originals = {name: timed.function for name, timed in parts.items()}
    try:
        config = new_config()
        search_module.sampled_search(
            tiny_flux_pipeline(), config, flux_task(n_samples=1), cast, False, SEED, n_trials, TARGETS, log_dir
        )
    finally:
        for name, function in originals.items():
            setattr(search_module, name, function)
        search_module.construct_final_config = final.function
    phase = final.first - parts["sample_configuration"].first
    [run_folder] = Path(log_dir).iterdir()
    study = joblib.load(run_folder / "study.pkl")
    sampled = study.trials[1:]
    complete = sum(t.state == optuna.trial.TrialState.COMPLETE for t in sampled)
    seconds = {name: timed.seconds for name, timed in parts.items()}
    return phase, len(sampled), complete, seconds, [t.params for t in sampled]


def run_bare_loop(n_trials):
    """(study phase seconds, trials, complete trials, drawing seconds)."""
    model, config, task = tiny_flux_pipeline(), new_config(), flux_task(n_samples=1)
    table = construct_possible_methods_dict(model, config, GROUPS)
    evaluator = EvaluationAgent(task)
    base = sorted(evaluator.evaluate(model), key=lambda r: r.name)
    compiled = SmashConfig()
    compiled["compiler"] = "torch_compile"
    base = sorted(evaluator.evaluate(VeltoModel(model, smash_config=compiled)), key=lambda r: r.name)
    directions = ["maximize" if r.name == "closeness" else "minimize" for r in base]
    study = optuna.create_study(directions=directions, sampler=optuna.samplers.NSGAIISampler(seed=SEED))
    study.add_trial(search_module.construct_empty_trial(base, [r.name for r in base]))
    drawing = Timed(sample_configuration)
    seen, complete = [], [0]

    def objective(trial):
        config.flush_configuration()
        drawn = drawing(trial, GROUPS, table, config)
        if trial.params in seen:
            raise optuna.TrialPruned()
        seen.append(trial.params)
        smashed = smash(model=copy.deepcopy(model), smash_config=drawn)
        results = evaluator.evaluate(smashed)
        smashed.destroy()
        shutil.rmtree(config.cache_dir)
        complete[0] += 1
        if complete[0] >= n_trials:
            study.stop()
        return [r.result for r in sorted(results, key=lambda r: r.name)]

    start = time.perf_counter()
    study.optimize(objective, n_trials=None, catch=(Exception,))
    return time.perf_counter() - start, len(study.trials) - 1, complete[0], drawing.seconds


def duplicate_scan_seconds(all_params):
    """The search's duplicate test over one study's draws: a list membership test, then an append."""
    start = time.perf_counter()
    seen = []
    for params in all_params:
        if params not in seen:
            seen.append(params)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a short smoke run")
    parser.add_argument("--trials", type=int, default=40, help="completed sampled trials per run")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    n_trials, rounds = (3, 1) if args.quick else (args.trials, args.rounds)
    torch.set_num_threads(1)
    optuna.logging.set_verbosity(optuna.logging.ERROR)
    velto_logger.disabled = True
    search_module.ALGORITHM_GROUPS = GROUPS + ["recoverer", "pruner"]  # the search leaves these two out

    searched, bare = [], []
    for _ in range(rounds):
        with tempfile.TemporaryDirectory() as log_dir:
            searched.append(run_sampled_search(n_trials, log_dir + "/"))
        bare.append(run_bare_loop(n_trials))

    def per_complete(runs, index):
        return statistics.median(run[index] / run[2] for run in runs) * 1000

    search_ms, bare_ms = per_complete(searched, 0), per_complete(bare, 0)
    print(f"{'run':<22}{'trials':>8}{'complete':>10}{'ms/trial':>11}{'trials/min':>12}")
    for name, runs, ms in (("sampled_search", searched, search_ms), ("bare optuna loop", bare, bare_ms)):
        trials = statistics.median(r[1] for r in runs)
        complete = statistics.median(r[2] for r in runs)
        print(f"{name:<22}{trials:>8.0f}{complete:>10.0f}{ms:>11.1f}{60_000 / ms:>12.1f}")

    overhead = search_ms - bare_ms
    pareto = statistics.median(r[3]["best_trial_callback"] / r[2] for r in searched) * 1000
    limit = statistics.median(r[3]["n_complete_trials_callback"] / r[2] for r in searched) * 1000
    scan = statistics.median(duplicate_scan_seconds(r[4]) / r[2] for r in searched) * 1000
    cleanup = statistics.median(r[3]["safe_memory_cleanup"] / r[2] for r in searched) * 1000
    counting = statistics.median(r[3]["get_successful_trials"] / r[2] for r in searched) * 1000
    drawing = statistics.median(r[3]["sample_configuration"] / r[2] for r in searched) * 1000
    bare_drawing = statistics.median(r[3] / r[2] for r in bare) * 1000
    print(f"\n{'per completed trial':<34}{'ms':>9}{'of overhead':>13}")
    rows = [
        ("overhead (search - bare)", overhead),
        ("  Pareto pass", pareto),
        ("  trial-limit callback", limit),
        ("  duplicate scan (replayed)", scan),
        ("  memory clean-up (gc.collect)", cleanup),
        ("  counting completed trials", counting),
        ("  other", overhead - pareto - limit - scan - cleanup - counting),
        ("drawing, search (both runs draw)", drawing),
        ("drawing, bare loop", bare_drawing),
    ]
    for name, ms in rows:
        share = f"{ms / overhead * 100:.0f}%" if overhead > 0 and name.startswith("  ") else "-"
        print(f"{name:<34}{ms:>9.2f}{share:>13}")
    print(f"\noverhead: {overhead / bare_ms * 100:.1f}% of a bare trial ({bare_ms:.1f} ms)")


if __name__ == "__main__":
    main()
