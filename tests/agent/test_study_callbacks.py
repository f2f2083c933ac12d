"""The study callbacks (Pareto front on disk, trial limit), the knee-point choice and the search's
logging scope."""

import json
import os
import types
from functools import partial

import optuna
import pytest
from transformers.utils import logging as transformers_logging

import veltix.tuning_agent.agent_search_tools as tools
from agent.doubles import algorithm, complete, config_over
from fixtures.causal_lm import tiny_tokenizer
from velto.algorithms.compilation import VeltoCompiler
from velto.config.smash_space import ALGORITHM_GROUPS
from veltix.tuning_agent.agent_search_tools import (
    ParetoCBState,
    TuningAgentLoggingContext,
    best_trial_callback,
    construct_final_config,
    n_complete_trials_callback,
)

RULE = "-" * 32
BASE = {group: None for group in ALGORITHM_GROUPS}


@pytest.fixture
def study(tmp_path):
    """A two-objective study (both minimised) with its base trial, as the search sets it up."""
    study = optuna.create_study(directions=["minimize", "minimize"])
    study.log_dir = str(tmp_path) + "/runs/"
    study.objectives = ["latency", "size"]
    study.smash_config = config_over(algorithm("a"), algorithm("b"), algorithm("t"))
    study.add_trial(complete([4.0, 4.0], BASE))
    return study


def folder_of(study):
    return sorted(os.listdir(study.saved_trials_folder))


def saved_cacher(study, k):
    with open(os.path.join(study.saved_trials_folder, f"trial_{k}", "smash_config.json")) as file:
        return json.load(file)["configuration"]["cacher"]


def test_pareto_callback_keeps_one_folder_per_front_member(study, agent_log):
    state = ParetoCBState()
    assert state.previous_pareto_trials == set()
    callback = partial(best_trial_callback, state=state)
    callback(study, None)
    folder = study.saved_trials_folder
    assert folder.startswith(study.log_dir + "optagent_run_") and folder.endswith("/")
    assert len(folder) == len(study.log_dir + "optagent_run_") + 5
    assert folder_of(study) == ["trial_1"] and saved_cacher(study, 1) is None
    assert agent_log.texts() == [RULE, "Base model is on the pareto front with results:",
                                 "latency: 4.0", "size: 4.0", RULE]
    assert state.previous_pareto_trials == {0}

    # an unchanged front does nothing
    agent_log.records.clear()
    study.tell(study.ask(), state=optuna.trial.TrialState.PRUNED)
    study.add_trial(complete([5.0, 5.0], {"cacher": "a"}))  # dominated by the base
    callback(study, None)
    assert agent_log.records == [] and folder_of(study) == ["trial_1"]

    # two new members: the whole front again, highest first value first; k counts complete trials
    study.add_trial(complete([1.0, 9.0], {"cacher": "b"}))  # number 3, k = 3
    study.add_trial(complete([9.0, 1.0], {"cacher": "t"}))  # number 4, k = 4
    callback(study, None)
    assert agent_log.texts() == [
        RULE,
        "Trial 4 is on the pareto front with results:", "latency: 9.0", "size: 1.0",
        "Base model is on the pareto front with results:", "latency: 4.0", "size: 4.0",
        "Trial 3 is on the pareto front with results:", "latency: 1.0", "size: 9.0",
        RULE,
    ]
    assert folder_of(study) == ["trial_1", "trial_3", "trial_4"]
    assert (saved_cacher(study, 3), saved_cacher(study, 4)) == ("b", "t")
    assert state.previous_pareto_trials == {0, 3, 4}
    assert study.smash_config["cacher"] is None  # left flushed

    # a trial dominating the base: the base's folder goes in the same pass
    agent_log.records.clear()
    study.add_trial(complete([3.0, 3.0], {"cacher": "a"}))
    callback(study, None)
    assert folder_of(study) == ["trial_3", "trial_4", "trial_5"]
    assert len(agent_log.records) == 2 + 3 * (1 + 2)
    assert study.saved_trials_folder == folder  # one run folder per study


def test_a_failed_save_keeps_the_member_folder_whole(study, monkeypatch, agent_log):
    callback = partial(best_trial_callback, state=ParetoCBState())
    callback(study, None)
    saved = os.path.join(study.saved_trials_folder, "trial_1", "smash_config.json")
    with open(saved) as file:
        before = file.read()

    def half_written(self, folder):
        with open(os.path.join(folder, "smash_config.json"), "w") as file:
            file.write('{"configuration": ')
        raise OSError("disk full")

    monkeypatch.setattr(type(study.smash_config), "save_to_json", half_written)
    study.add_trial(complete([3.0, 5.0], {"cacher": "a"}))  # joins the front: the base is saved again first
    with pytest.raises(OSError, match="disk full"):
        callback(study, None)
    with open(saved) as file:
        assert file.read() == before
    assert folder_of(study) == ["trial_1"] and os.listdir(os.path.dirname(saved)) == ["smash_config.json"]


def test_member_folders_hold_what_the_host_saves_in_subfolders(study, agent_log):
    """The host saves an attached tokenizer in a subfolder of the configuration's folder."""
    study.smash_config.add_tokenizer(tiny_tokenizer())
    callback = partial(best_trial_callback, state=ParetoCBState())
    callback(study, None)
    study.add_trial(complete([1.0, 9.0], {"cacher": "b"}))  # joins the front: trial_1 is saved again
    callback(study, None)
    assert folder_of(study) == ["trial_1", "trial_2"]  # nothing of the writer's left beside them
    for k in (1, 2):
        member = os.path.join(study.saved_trials_folder, f"trial_{k}")
        assert sorted(os.listdir(member)) == ["smash_config.json", "tokenizer"]
        assert "tokenizer.json" in os.listdir(os.path.join(member, "tokenizer"))
    assert saved_cacher(study, 2) == "b"


def tree(folder):
    return {os.path.relpath(os.path.join(root, name), folder): open(os.path.join(root, name)).read()
            for root, _, names in os.walk(folder) for name in names}


def test_a_member_folder_is_replaced_whole(study, monkeypatch, agent_log):
    writes = iter([
        {"smash_config.json": "1", "a/b/c.txt": "1", "a/d.txt": "1"},
        {"smash_config.json": "2", "a/b/c.txt": "2", "x/y.txt": "2", None: "disk full"},  # fails halfway
        {"smash_config.json": "3", "x/y.txt": "3"},  # trial_1 again, then trial_2
        {"smash_config.json": "4"},
    ])

    def save_to_json(self, folder):
        for name, text in next(writes).items():
            if name is None:
                raise OSError(text)
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            with open(os.path.join(folder, name), "w") as file:
                file.write(text)

    monkeypatch.setattr(type(study.smash_config), "save_to_json", save_to_json)
    state = ParetoCBState()
    best_trial_callback(study, None, state)
    member = os.path.join(study.saved_trials_folder, "trial_1")
    first = tree(member)
    assert first == {"smash_config.json": "1", "a/b/c.txt": "1", "a/d.txt": "1"}

    study.add_trial(complete([1.0, 9.0], {"cacher": "b"}))
    with pytest.raises(OSError, match="disk full"):
        best_trial_callback(study, None, state)
    assert tree(member) == first and folder_of(study) == ["trial_1"]

    best_trial_callback(study, None, state)
    assert tree(member) == {"smash_config.json": "3", "x/y.txt": "3"}  # nothing of the old folder mixed in
    assert folder_of(study) == ["trial_1", "trial_2"]


def test_run_folder_name_is_concatenated_and_redrawn_while_taken(tmp_path, monkeypatch, study):
    monkeypatch.chdir(tmp_path)
    os.makedirs("runsoptagent_run_abcd")
    draws = iter(["abcd0000-0000", "abcd1111-1111", "0f3e2222-2222"])
    monkeypatch.setattr(tools, "uuid", types.SimpleNamespace(uuid4=lambda: next(draws)))
    study.log_dir = "runs"
    best_trial_callback(study, None, ParetoCBState())
    assert study.saved_trials_folder == "runsoptagent_run_0f3e/"
    assert os.listdir("runsoptagent_run_abcd") == []  # the earlier run's folder is left alone


def test_a_study_without_complete_trials_only_gets_its_run_folder(tmp_path, agent_log):
    study = optuna.create_study()
    study.log_dir, study.objectives, study.smash_config = str(tmp_path) + "/", ["x"], None
    state = ParetoCBState()
    best_trial_callback(study, None, state)
    assert os.listdir(study.saved_trials_folder) == [] and agent_log.records == []
    assert state.previous_pareto_trials == set()


class CountingStudy:
    def __init__(self, n_complete, n_other):
        complete_state, pruned = optuna.trial.TrialState.COMPLETE, optuna.trial.TrialState.PRUNED
        self.trials = [types.SimpleNamespace(state=complete_state)] * n_complete
        self.trials += [types.SimpleNamespace(state=pruned)] * n_other
        self.stops = 0

    def get_trials(self, deepcopy=True, states=None):
        return list(self.trials)

    def stop(self):
        self.stops += 1


@pytest.mark.parametrize(
    "n_complete, n_other, n_trials, stops, limit_logged",
    [
        (16, 0, 15, 1, False),
        (15, 0, 15, 0, False),
        (15, 1485, 15, 0, False),  # exactly 1500 trials: go on
        (15, 1486, 15, 1, True),
        (16, 1485, 15, 2, True),  # both reasons in one call
        (1, 0, 0, 2, True),  # n_trials 0: the base trial alone exceeds both limits
    ],
)
def test_trial_limit(agent_log, n_complete, n_other, n_trials, stops, limit_logged):
    study = CountingStudy(n_complete, n_other)
    n_complete_trials_callback(study, None, n_trials=n_trials)
    assert study.stops == stops
    assert agent_log.records == ([("error", "Trial limit reached. Stopping study.")] if limit_logged else [])


def test_trial_limit_factor_is_a_float_product(agent_log):
    study = CountingStudy(0, 8)
    n_complete_trials_callback(study, None, 5, 1.5)
    assert study.stops == 1
    n_complete_trials_callback(study, None, 5, 1.6)
    assert study.stops == 1


@pytest.mark.parametrize(
    "directions, points, knee",
    [
        # both minimised: the front runs across the line through its extremes (the middle is the knee)
        (["minimize", "minimize"], [(0, 1), (0.2, 0.2), (1, 0)], 1),
        (["maximize", "maximize"], [(1, 0), (0.8, 0.8), (0, 1)], 1),
        # one maximised, one minimised: computed on the raw values
        (["maximize", "minimize"], [(0.5, 1), (0.9, 2), (1.0, 10)], 1),
        (["maximize", "minimize"], [(0.5, 1), (0.75, 5.5), (1.0, 10)], 0),  # on the line: the first
        (["minimize", "minimize"], [(3, 3)], 0),
        (["minimize", "maximize"], [(2, 2), (2, 2)], 0),  # all equal: NaN distances, the first
        (["minimize", "maximize"], [(1, 1), (4, 5)], 0),  # two points, an exact tie: the first
    ],
)
def test_knee_point(directions, points, knee, agent_log):
    study = optuna.create_study(directions=directions)
    names = ["a", "b", "t"]
    for point, name in zip(points, names):
        study.add_trial(complete(list(point), {"cacher": name}))
    study.objectives = ["x", "y"]
    config = config_over(algorithm("a"), algorithm("b"), algorithm("t"), algorithm("k", VeltoCompiler))
    config["compiler"] = "k"
    before = config.cache_dir
    assert construct_final_config(study, config) is config
    assert config["cacher"] == names[knee] and config["compiler"] is None
    assert config._prepare_saving is True and config.cache_dir != before
    chosen = points[knee]
    assert agent_log.texts() == [
        "Determining knee point of pareto front...",
        f"Optimal configuration found: \n{config}",
        "Optimal configuration results:",
        f"x: {chosen[0]}",  # each value in its own text form
        f"y: {chosen[1]}",
    ]


class HostContext:
    def __init__(self, verbose):
        self.verbose = verbose
        self.seen = []

    def __enter__(self):
        self.seen.append(("enter", optuna.logging.get_verbosity(), transformers_logging.is_progress_bar_enabled()))
        return "entered"

    def __exit__(self, *exc):
        self.seen.append(("exit", exc[0]))
        return True  # its result is ignored: the error still passes


@pytest.mark.parametrize("verbose, level", [(True, optuna.logging.DEBUG), (0, optuna.logging.ERROR)])
def test_logging_context(monkeypatch, verbose, level):
    monkeypatch.setattr(tools, "VeltoLoggerContext", HostContext)
    context = TuningAgentLoggingContext(verbose)
    assert context.verbose is verbose and context.velto_logger_context.verbose is verbose
    with pytest.raises(KeyError):
        with context as entered:
            assert entered is None
            raise KeyError("passes")
    assert context.velto_logger_context.seen == [("enter", level, False), ("exit", KeyError)]
    assert transformers_logging.is_progress_bar_enabled()
    assert optuna.logging.get_verbosity() == level  # not restored
