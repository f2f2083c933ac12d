"""The table of algorithms that fit the model, and drawing a trial's configuration from it."""

import optuna
import pytest
from ConfigSpace import (
    CategoricalHyperparameter,
    Constant,
    NormalFloatHyperparameter,
    OrdinalHyperparameter,
    UniformFloatHyperparameter,
    UniformIntegerHyperparameter,
)

from agent.doubles import algorithm, config_over
from velto.algorithms.compilation import VeltoCompiler
from velto.algorithms.quantization import VeltoQuantizer
from velto.config.hyperparameters import Boolean
from velto.config.target_modules import TargetModules
from veltix.tuning_agent.agent_search_tools import (
    construct_possible_methods_dict,
    sample_configuration,
    sample_hyperparameters_with_trial,
)

EMPTY = "Skipping trial due to empty configuration..."
INVALID = "Skipping trial due to invalid configuration..."


class Recording(optuna.trial.FixedTrial):
    """A trial with fixed draws that records how each value was asked for."""

    def __init__(self, params):
        super().__init__(params)
        self.asked = []

    def suggest_categorical(self, name, choices):
        self.asked.append(("categorical", name, list(choices)))
        return super().suggest_categorical(name, choices)

    def suggest_int(self, name, low, high, *args, **kwargs):
        self.asked.append(("int", name, low, high, args, kwargs))
        return super().suggest_int(name, low, high, *args, **kwargs)

    def suggest_float(self, name, low, high, *args, **kwargs):
        self.asked.append(("float", name, low, high, args, kwargs))
        return super().suggest_float(name, low, high, *args, **kwargs)


def test_each_algorithm_is_checked_alone_whatever_the_group_order():
    # "late" refuses to be combined with "early", so a check that still saw "early" loaded would
    # drop it (the table would then depend on the group order).
    early = algorithm("early")
    late = algorithm("late", VeltoCompiler)
    unfit = algorithm("unfit", VeltoCompiler, supports=False)
    for groups in (["cacher", "compiler"], ["compiler", "cacher"]):
        config = config_over(early, late, unfit)
        config.add_tokenizer("kept")
        table = construct_possible_methods_dict("model", config, groups + ["quantizer"])
        assert table == {"cacher": ["early"], "compiler": ["late"], "quantizer": []}
        assert list(table) == groups + ["quantizer"] and config.tokenizer == "kept"


def test_choices_are_none_then_the_sorted_names_and_one_draw_writes_only_its_group():
    config = config_over(*(algorithm(n, VeltoCompiler) for n in ("x_fast", "stable_fast", "torch_compile")),
                         algorithm("q", VeltoQuantizer, compatible_algorithms={"compiler": ["stable_fast"]}))
    config["quantizer"] = "q"  # a group outside the draw keeps its value
    before = config.cache_dir
    table = {"compiler": ["x_fast", "stable_fast", "torch_compile"], "cacher": []}
    trial = Recording({"compiler": "stable_fast", "cacher": None})
    assert sample_configuration(trial, ["compiler", "cacher"], table, config) is config
    assert trial.asked == [
        ("categorical", "compiler", [None, "stable_fast", "torch_compile", "x_fast"]),
        ("categorical", "cacher", [None]),
    ]
    assert table["compiler"] == ["x_fast", "stable_fast", "torch_compile"]
    assert (config["compiler"], config["quantizer"], config["cacher"]) == ("stable_fast", "q", None)
    assert config.cache_dir != before
    with pytest.raises(KeyError):
        sample_configuration(Recording({}), ["resampler"], table, config)


@pytest.mark.parametrize("groups", [["cacher", "compiler"], []])
def test_an_empty_draw_is_pruned_and_touches_nothing(agent_log, groups):
    config = config_over(algorithm("c"))
    config["cacher"] = "c"
    before = config.cache_dir
    trial = Recording({"cacher": None, "compiler": None})
    with pytest.raises(optuna.TrialPruned):
        sample_configuration(trial, groups, {"cacher": ["c"], "compiler": []}, config)
    assert agent_log.records == [("debug", EMPTY)]
    assert config.cache_dir == before and config["cacher"] == "c"
    assert trial.params == {g: None for g in groups}  # the draws stay recorded


def test_a_forbidden_combination_is_pruned_keeping_the_writes_before_it(agent_log):
    config = config_over(algorithm("early"), algorithm("late", VeltoCompiler))
    before = config.cache_dir
    trial = Recording({"cacher": "early", "compiler": "late"})
    with pytest.raises(optuna.TrialPruned):
        sample_configuration(trial, ["cacher", "compiler"], {"cacher": ["early"], "compiler": ["late"]}, config)
    assert agent_log.records == [("debug", INVALID)]
    assert (config["cacher"], config["compiler"]) == ("early", None) and config.cache_dir != before
    assert trial.params == {"cacher": "early", "compiler": "late"}


KINDS = algorithm(
    "kinds",
    hyperparameters=[
        CategoricalHyperparameter("mode", choices=["a", "b"], default_value="a"),
        OrdinalHyperparameter("interval", sequence=[1, 2, 4], default_value=1),
        Constant("fixed", "always"),
        UniformIntegerHyperparameter("steps", lower=1, upper=64, log=True, default_value=8),
        UniformFloatHyperparameter("factor", lower=0.01, upper=1.0, log=True, default_value=0.5),
        Boolean("switch", default=False),
        TargetModules("target_modules"),
    ],
)


def test_hyperparameters_are_drawn_by_kind_with_bounds_only():
    config = config_over(KINDS, algorithm("unchosen", hyperparameters=[Constant("never", 1)]))
    config["cacher"] = "kinds"
    drawn = {"kinds_mode": "b", "kinds_interval": 4, "kinds_steps": 3, "kinds_factor": 0.25, "kinds_switch": True}
    trial = Recording(drawn)
    sample_hyperparameters_with_trial(trial, config)
    assert trial.asked == [
        ("categorical", "kinds_mode", ["a", "b"]),
        ("categorical", "kinds_interval", [1, 2, 4]),
        ("int", "kinds_steps", 1, 64, (), {}),
        ("float", "kinds_factor", 0.01, 1.0, (), {}),
        ("categorical", "kinds_switch", [False, True]),
    ]
    assert trial.params == drawn  # constants are written, not drawn
    for key, value in {**drawn, "kinds_fixed": "always", "kinds_target_modules": None}.items():
        assert config[key] == value


def test_an_unknown_kind_ends_the_draw_keeping_what_was_written():
    odd = algorithm(
        "odd",
        hyperparameters=[
            OrdinalHyperparameter("first", sequence=[1, 2], default_value=1),
            NormalFloatHyperparameter("weight", mu=0.0, sigma=1.0, lower=-1.0, upper=1.0, default_value=0.0),
        ],
    )
    config = config_over(odd)
    config["cacher"] = "odd"
    with pytest.raises(ValueError) as caught:
        sample_hyperparameters_with_trial(Recording({"odd_first": 2}), config)
    assert str(caught.value) == "Incompatible odd_weight" and config["odd_first"] == 2


def test_a_live_trial_draws_a_whole_configuration():
    config = config_over(KINDS, algorithm("late", VeltoCompiler, compatible_algorithms={"cacher": ["kinds"]}))
    study = optuna.create_study(sampler=optuna.samplers.RandomSampler(seed=0))
    table = {"cacher": ["kinds"], "compiler": ["late"]}
    drawn = 0
    for _ in range(10):
        trial = study.ask()
        config.flush_configuration()
        try:
            sample_configuration(trial, ["cacher", "compiler"], table, config)
        except optuna.TrialPruned:
            continue
        drawn += 1
        params = trial.params
        assert {k: config[k] for k in params} == params
        assert ("kinds_steps" in params) == (params["cacher"] == "kinds")
    assert drawn > 0
