"""The sampled search on the tiny FLUX pipeline with the caching algorithms, and the agent's method
around it."""

import json
import os
import pickle

import joblib
import optuna
import pytest

import veltix.tuning_agent.sampled_search as search_module
import veltix.tuning_agent.tuning_agent as agent_module
from fixtures.agent import flux_batch, flux_datamodule, flux_task
from fixtures.causal_lm import tiny_tokenizer
from fixtures.pipelines import tiny_flux_pipeline
from velto.config.smash_config import SmashConfig as HostSmashConfig
from velto.data.datamodule import VeltoDataModule
from velto.engine.utils import move_to_device
from veltix import SmashConfig
from veltix.smash import VeltixModel
from veltix.tuning_agent.agent_search_tools import _save_config_atomically, is_base_trial
from veltix.tuning_agent.sampled_search import sampled_search
from veltix.tuning_agent.tuning_agent import TuningAgent

COMPLETE, PRUNED, FAIL = (optuna.trial.TrialState.COMPLETE, optuna.trial.TrialState.PRUNED,
                          optuna.trial.TrialState.FAIL)
GROUPS = ["cacher", "compiler", "recoverer", "pruner"]
DUPLICATE = "Skipping trial due to duplicate configuration..."

# The deprecated Taylor cachers warn when a trial draws them.
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


class Casts:
    """A device cast function that records its calls and moves nothing."""

    def __init__(self):
        self.calls = []

    def __call__(self, model, device):
        self.calls.append((model, device))


class Smashes:
    """Wraps the search's smash entry: records each trial's cache directory; may fail."""

    def __init__(self, monkeypatch, fail=False):
        self.original, self.fail, self.cache_dirs = search_module.smash, fail, []
        monkeypatch.setattr(search_module, "smash", self)

    def __call__(self, model, smash_config):
        self.cache_dirs.append(smash_config.cache_dir)
        if self.fail:
            raise RuntimeError("smash failed")
        return self.original(model=model, smash_config=smash_config)


def unmovable_flux():
    """The tiny FLUX pipeline, which the host's `move_to_device` cannot move."""
    pipe = tiny_flux_pipeline()

    def refuse(*args, **kwargs):
        raise RuntimeError("this pipeline stays where it is")

    pipe.to = refuse
    return pipe


def run(model, config, casts, tmp_path, n_trials=3, groups=GROUPS, monkeypatch=None, verbose=False):
    monkeypatch.setattr(search_module, "ALGORITHM_GROUPS", groups)
    return sampled_search(model, config, flux_task(n_samples=2), casts, verbose, 42, n_trials,
                          ["latency", "closeness"], str(tmp_path) + "/runs/")


def completion_numbers(agent_log):
    prefix, suffix = "Trial ", " completed with results:"
    return [int(t[len(prefix):-len(suffix)]) for t in agent_log.texts("info") if t.endswith(suffix)]


def test_sampled_search_on_tiny_flux(tmp_path, monkeypatch, agent_log):
    model, casts = unmovable_flux(), Casts()
    with pytest.raises(ValueError):
        move_to_device(model, "cpu")  # only the caller's cast function can handle it
    smashes = Smashes(monkeypatch)
    config = SmashConfig(cache_dir=tmp_path / "mine")
    config.add_data(flux_datamodule(2))
    assert run(model, config, casts, tmp_path, monkeypatch=monkeypatch) is config
    assert config._prepare_saving is True and (tmp_path / "mine").is_dir()  # the user's cache dir stays

    [run_folder] = os.listdir(tmp_path / "runs")
    folder = str(tmp_path / "runs" / run_folder) + "/"
    study = joblib.load(folder + "study.pkl")
    assert (study.log_dir, study.saved_trials_folder) == (str(tmp_path) + "/runs/", folder)
    assert study.objectives == ["closeness", "latency"] and isinstance(study.smash_config, HostSmashConfig)
    assert study.study_name == "Velto Tuning Agent"

    trials = study.trials
    base = trials[0]
    assert base.state == COMPLETE and is_base_trial(base) and list(base.params) == GROUPS
    assert base.values == [1.0, 12.0]  # from the self-comparison: closeness 1, 2 x 6 block calls
    sampled = trials[1:]
    assert [t.state for t in sampled].count(COMPLETE) == 3
    assert sampled[-1].state == COMPLETE  # the study stopped at the third
    assert completion_numbers(agent_log) == [2, 3, 4]
    assert all("recoverer" not in t.params and "pruner" not in t.params for t in sampled)

    # every pruned trial drew nothing or a configuration drawn before; only the others were smashed
    earlier = []
    for trial in sampled:
        if trial.state == PRUNED:
            assert set(trial.params.values()) == {None} or trial.params in earlier
        else:
            earlier.append(trial.params)
    assert len(smashes.cache_dirs) == len(earlier) == len(set(smashes.cache_dirs))
    assert not any(os.path.exists(d) for d in smashes.cache_dirs)  # removed after each evaluation
    assert agent_log.texts("debug").count(DUPLICATE) == sum(
        t.state == PRUNED and set(t.params.values()) != {None} for t in sampled
    )

    complete_before = [sum(t.state == COMPLETE for t in trials[:n]) for n in range(len(trials))]
    front = {f"trial_{1 + complete_before[t.number]}" for t in study.best_trials}
    assert set(os.listdir(folder)) == front | {"best_config", "study.pkl"}
    assert os.listdir(folder + "best_config") == ["smash_config.json"]

    logged = agent_log.texts("info")
    assert logged.index("Base results:") < logged.index("Self-comparison results:")
    assert "Pairwise evaluation detected, evaluating base model against itself for reference." in logged
    # the model went to the CPU once; each copy to the configuration's device and back to the CPU
    assert casts.calls[0] == (model, "cpu")
    copies = casts.calls[1:]
    assert len(copies) == 2 * len(earlier) and all(m is not model for m, _ in copies)
    assert [d for _, d in copies] == ["cpu", "cpu"] * len(earlier)

    # a second search gets its own study and run folder
    run(model, config, Casts(), tmp_path, n_trials=1, monkeypatch=monkeypatch)
    assert len(os.listdir(tmp_path / "runs")) == 2


def test_zero_trials_stop_after_the_first_sampled_trial(tmp_path, monkeypatch, agent_log):
    config = SmashConfig()
    config.add_data(flux_datamodule(2))
    run(tiny_flux_pipeline(), config, Casts(), tmp_path, n_trials=0, monkeypatch=monkeypatch, verbose="yes")
    [run_folder] = os.listdir(tmp_path / "runs")
    study = joblib.load(tmp_path / "runs" / run_folder / "study.pkl")
    assert len(study.trials) == 2


class SavesText:
    """Stands for a configuration that saves one file."""

    def __init__(self, text):
        self.text = text

    def save_to_json(self, folder):
        with open(os.path.join(folder, "smash_config.json"), "w") as file:
            file.write(self.text)


def killed_while_replacing(run_folder):
    """The run folder of a search killed between the two renames that replace its `trial_1` (on a file system
    without the folder exchange): `trial_1` is missing, set aside whole beside it."""
    (run_folder / "trial_1").mkdir(parents=True)
    SavesText("old").save_to_json(run_folder / "trial_1")
    pid = os.fork()
    if pid == 0:  # never returns into pytest
        try:
            os.environ["VELTIX_FILES_TEST_HOOK"] = "no-exchange,kill-at=aside"
            _save_config_atomically(SavesText("new"), str(run_folder / "trial_1"))
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    assert [name.endswith(".old") for name in sorted(os.listdir(run_folder))].count(True) == 1  # and its staging
    assert "trial_1" not in os.listdir(run_folder)


def test_a_search_puts_back_what_a_killed_search_was_replacing(tmp_path, monkeypatch, agent_log):
    """Nobody writes a killed search's run folder again: the next search with the same `log_dir` settles it as
    it starts, and one killed meanwhile as it finishes."""
    runs = tmp_path / "runs"
    killed_while_replacing(runs / "optagent_run_0bad")

    class KilledMeanwhile(Casts):
        def __call__(self, model, device):
            if not self.calls:
                killed_while_replacing(runs / "optagent_run_1bad")
            super().__call__(model, device)

    config = SmashConfig()
    config.add_data(flux_datamodule(2))
    run(tiny_flux_pipeline(), config, KilledMeanwhile(), tmp_path, n_trials=0, groups=["cacher"],
        monkeypatch=monkeypatch)
    for killed in ("optagent_run_0bad", "optagent_run_1bad"):
        assert os.listdir(runs / killed) == ["trial_1"]
        assert (runs / killed / "trial_1" / "smash_config.json").read_text() == "old"


def test_the_run_folder_keeps_what_the_host_saves_in_subfolders(tmp_path, monkeypatch, agent_log):
    config = SmashConfig()
    config.add_data(flux_datamodule(2))
    config.add_tokenizer(tiny_tokenizer())  # the host saves it in a subfolder of each configuration
    run(tiny_flux_pipeline(), config, Casts(), tmp_path, n_trials=0, groups=["cacher"], monkeypatch=monkeypatch)
    [run_folder] = os.listdir(tmp_path / "runs")
    folder = tmp_path / "runs" / run_folder
    members = [entry for entry in os.listdir(folder) if entry.startswith("trial_")]
    assert members and set(os.listdir(folder)) == set(members) | {"best_config", "study.pkl"}
    for member in [*members, "best_config"]:
        assert sorted(os.listdir(folder / member)) == ["smash_config.json", "tokenizer"]
        assert "tokenizer.json" in os.listdir(folder / member / "tokenizer")


def test_a_configuration_is_smashed_once_even_when_it_failed(tmp_path, monkeypatch, agent_log):
    smashes = Smashes(monkeypatch, fail=True)
    config = SmashConfig()
    config.add_data(flux_datamodule(2))
    run(tiny_flux_pipeline(), config, Casts(), tmp_path, n_trials=1, groups=["compiler"],
        monkeypatch=monkeypatch)
    [run_folder] = os.listdir(tmp_path / "runs")
    study = joblib.load(tmp_path / "runs" / run_folder / "study.pkl")
    states = [t.state for t in study.trials]
    assert len(states) == 101 and states[0] == COMPLETE and states.count(FAIL) == 1
    assert set(states[1:]) == {FAIL, PRUNED}
    # one smash; the failed trial's cache directory is left on disk
    assert len(smashes.cache_dirs) == 1 and os.path.isdir(smashes.cache_dirs[0])
    assert DUPLICATE in agent_log.texts("debug")
    assert agent_log.texts("error")[-1] == "Trial limit reached. Stopping study."
    # only the base is complete: it is the final choice
    assert config["compiler"] is None and config._prepare_saving
    assert sorted(os.listdir(tmp_path / "runs" / run_folder)) == ["best_config", "study.pkl", "trial_1"]


def test_a_study_that_does_not_pickle_leaves_no_truncated_file(tmp_path, monkeypatch, agent_log):
    seeds = [0, 1]
    config = SmashConfig()
    config.add_data(VeltoDataModule(seeds, seeds, seeds, collate_fn=lambda batch: flux_batch(batch)))
    with pytest.raises(pickle.PicklingError, match="lambda"):  # the study carries the configuration
        run(tiny_flux_pipeline(), config, Casts(), tmp_path, n_trials=1, groups=["cacher"], monkeypatch=monkeypatch)
    [run_folder] = os.listdir(tmp_path / "runs")
    folder = tmp_path / "runs" / run_folder
    entries = os.listdir(folder)
    assert "study.pkl" not in entries and "best_config" in entries
    assert not [entry for entry in entries if entry.startswith(".")]  # no temporary file left
    assert os.listdir(folder / "best_config") == ["smash_config.json"]
    json.loads((folder / "best_config" / "smash_config.json").read_text())


@pytest.mark.parametrize(
    "changes, name",
    [
        ({"seed": True}, "seed"),
        ({"n_trials": 15.0}, "n_trials"),
        ({"n_trials": None}, "n_trials"),
        ({"target_metrics": ("latency",)}, "target_metrics"),
        ({"log_dir": None}, "log_dir"),
    ],
)
def test_module_search_refuses_wrong_types(changes, name):
    arguments = dict(model=None, smash_config=None, task=None, device_cast_fn=None, verbose=False, seed=42,
                     n_trials=1, target_metrics=[], log_dir="")
    with pytest.raises(TypeError, match=f"'{name}'"):
        sampled_search(**{**arguments, **changes})


def flux_agent():
    agent = TuningAgent(tiny_flux_pipeline(), flux_task(n_samples=4), device_cast_fn=Casts())
    agent.add_data(flux_datamodule(4))
    agent.set_target_metrics(["latency", "closeness"])
    return agent


@pytest.mark.parametrize(
    "arguments, name",
    [
        ({"n_trials": True}, "n_trials"),
        ({"n_trials": 15.0}, "n_trials"),
        ({"n_trials": None}, "n_trials"),
        ({"n_iterations": "3"}, "n_iterations"),
        ({"n_warmup_iterations": False}, "n_warmup_iterations"),
        ({"seed": 4.2}, "seed"),
        ({"log_dir": None}, "log_dir"),
    ],
)
def test_agent_search_refuses_wrong_types_before_anything(arguments, name):
    agent = flux_agent()
    with pytest.raises(TypeError, match=f"'{name}'"):
        agent.sampled_search(**arguments)
    assert len(agent.smash_config.datamodule.test_dataset) == 4


def test_agent_search_refuses_without_cuda_and_off_cuda(monkeypatch):
    agent = flux_agent()
    with pytest.raises(RuntimeError, match="^CUDA is not available. TuningAgent is currently only supported on GPUs.$"):
        agent.sampled_search(return_config=True)
    monkeypatch.setattr(agent_module.torch.cuda, "is_available", lambda: True)
    agent.task.device = "cuda:0"
    with pytest.raises(RuntimeError, match="^Task device is not CUDA. TuningAgent is currently only supported on CUDA.$"):
        agent.sampled_search()
    assert len(agent.smash_config.datamodule.test_dataset) == 4 and agent.device_cast_fn.calls == []


def test_agent_search_prepares_the_task_and_hands_back_the_result(cuda, tmp_path, monkeypatch, agent_log):
    agent = flux_agent()
    calls = []

    def module_search(**kwargs):
        calls.append(kwargs)
        return search_module.sampled_search(**kwargs)

    monkeypatch.setattr(agent_module, "sampled_search", module_search)
    monkeypatch.setattr(search_module, "ALGORITHM_GROUPS", ["cacher"])
    config = agent.sampled_search(1, 2, 0, True, False, 7, str(tmp_path) + "/")
    assert config is agent.smash_config
    [kwargs] = calls
    assert kwargs == dict(model=agent.model, smash_config=config, task=agent.task,
                          device_cast_fn=agent.device_cast_fn, verbose=False, seed=7, n_trials=1,
                          target_metrics=["latency", "closeness"], log_dir=str(tmp_path) + "/")
    assert len(config.datamodule.test_dataset) == 2 and len(list(agent.task.dataloader)) == 2
    closeness, block_calls = agent.task.metrics
    assert (block_calls.n_iterations, block_calls.n_warmup_iterations) == (2, 0)
    assert not hasattr(closeness, "n_iterations")
    assert agent.device_cast_fn.calls[-1] == (agent.model, "cuda")

    smashed = agent.sampled_search(n_trials=1, log_dir=str(tmp_path) + "/")
    assert isinstance(smashed, VeltixModel) and smashed.model is agent.model
    assert smashed.smash_config.items() == agent.smash_config.items()  # its record of the smash
