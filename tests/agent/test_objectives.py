"""Objectives from evaluation results, the base trial and the trial queries."""

import datetime

import optuna
import pytest

import veltix.tuning_agent.sampled_search as search_module
from agent.doubles import complete
from velto.config.smash_space import ALGORITHM_GROUPS
from velto.evaluation.metrics import MetricResult
from veltix.tuning_agent.agent_search_tools import get_successful_trials, is_base_trial
from veltix.tuning_agent.sampled_search import (
    construct_empty_trial,
    get_objective_direction_list,
    get_target_results_in_order,
)


class Metric:
    def __init__(self, higher_is_better):
        self.higher_is_better = higher_is_better


def results(*pairs):
    return [MetricResult(name, value) for name, value in pairs]


def test_objectives_follow_the_results_and_repeat_with_them():
    mapping = {"a": Metric(True), "b": Metric(False), "c": Metric(False)}
    given = results(("a", 1), ("b", 2), ("c", 3), ("a", 4))
    assert get_objective_direction_list(given, mapping, ["c", "a", "unreported"]) == (
        ["maximize", "minimize", "maximize"],
        ["a", "c", "a"],
    )
    with pytest.raises(KeyError):
        get_objective_direction_list(given, {"a": Metric(True)}, ["b"])


@pytest.mark.parametrize(
    "objectives, expected",
    [(["a", "a", "b"], [1, 3, 2]), (["b"], [2]), ([], [])],
)
def test_target_results_take_the_kth_result_of_a_name(objectives, expected):
    given = results(("a", 1), ("b", 2), ("a", 3))
    assert get_target_results_in_order(given, objectives) == expected
    assert [r.result for r in given] == [1, 2, 3]  # the caller's list is not changed


def test_too_few_results_of_a_name_log_and_raise(agent_log):
    message = "Metric `'a'` not found enough times in results."
    with pytest.raises(RuntimeError) as caught:
        get_target_results_in_order(results(("a", 1)), ["a", "a"])
    assert str(caught.value) == message and agent_log.records == [("error", message)]


def test_the_base_trial_sets_every_group_to_none_and_enters_the_study_first():
    before = datetime.datetime.now()
    trial = construct_empty_trial(results(("a", 1.5), ("b", 2)), ["b", "a"])
    assert (trial.number, trial._trial_id, trial.state) == (-1, -1, optuna.trial.TrialState.COMPLETE)
    assert trial.values == [2, 1.5]
    assert list(trial.params) == ALGORITHM_GROUPS and set(trial.params.values()) == {None}
    assert all(d.choices == (None,) for d in trial.distributions.values())
    assert trial.user_attrs == {"info": "Initial base model evaluation."} and trial.system_attrs == {}
    assert before <= trial.datetime_start <= trial.datetime_complete
    assert is_base_trial(trial)

    study = optuna.create_study(directions=["minimize", "minimize"])
    study.add_trial(trial)
    assert study.trials[0].number == 0 and is_base_trial(study.trials[0])


def test_the_base_trial_follows_the_groups_read_at_call_time(monkeypatch):
    monkeypatch.setattr(search_module, "ALGORITHM_GROUPS", ["cacher"])
    assert construct_empty_trial(results(("a", 1)), ["a"]).params == {"cacher": None}
    with pytest.raises(RuntimeError):
        construct_empty_trial(results(("a", 1)), ["b"])


@pytest.mark.parametrize(
    "params, base",
    [({}, True), ({"cacher": None, "compiler": None}, True), ({"cacher": None, "compiler": "c"}, False)],
)
def test_is_base_trial(params, base):
    assert is_base_trial(complete([1.0], params)) is base


def test_successful_trials_are_the_complete_ones_in_study_order():
    study = optuna.create_study(directions=["minimize"])
    study.add_trial(complete([1.0], {"cacher": None}))
    running = study.ask()
    assert [t.number for t in get_successful_trials(running)] == [0]
    study.tell(running, state=optuna.trial.TrialState.PRUNED)
    study.add_trial(complete([2.0]))
    study.add_trial(optuna.trial.create_trial(state=optuna.trial.TrialState.FAIL))
    running = study.ask()
    assert [t.number for t in get_successful_trials(running)] == [0, 2]
