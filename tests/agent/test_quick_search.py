"""The compatibility check and the quick search over the fixed rankings."""

import pytest
from ConfigSpace import OrdinalHyperparameter

import veltix.tuning_agent.quick_search as quick
from agent.doubles import algorithm, config_over
from fixtures.pipelines import tiny_flux_pipeline
from velto.algorithms.compilation import VeltoCompiler
from velto.algorithms.quantization import VeltoQuantizer
from velto.evaluation.metrics import BaseMetric, DiskMemoryMetric, LatencyMetric
from velto.evaluation.task import Task
from veltix import SmashConfig
from veltix.tuning_agent.quick_search import check_configuration_compatibility, quick_search

SPEED = [
    {"cacher": "auto", "compiler": "torch_compile"},
    {"compiler": "stable_fast"},
    {"compiler": "c_whisper"},
    {"compiler": "c_generate"},
    {"compiler": "c_translate"},
    {"compiler": "x_fast"},
]
MEMORY = [
    {"quantizer": "awq"},
    {"quantizer": "quanto", "quanto_weight_bits": 4},
    {"quantizer": "torchao_autoquant", "compiler": "torch_compile"},
    {"quantizer": "torch_dynamic"},
]


class Tasked:
    """A task whose stateless metrics are given as they are (repeats included)."""

    def __init__(self, *metrics):
        self.metrics = list(metrics)

    def get_stateless_metrics(self):
        return list(self.metrics)


@pytest.fixture
def tried(monkeypatch):
    """Records the candidates the search checks; none fits."""
    calls = []

    def check(model, smash_config, configuration):
        calls.append(dict(configuration))
        smash_config.flush_configuration()
        return False

    monkeypatch.setattr(quick, "check_configuration_compatibility", check)
    return calls


def test_check_leaves_a_fitting_configuration_loaded_and_flushes_a_refused_one(agent_log):
    model = tiny_flux_pipeline()
    config = SmashConfig()
    config.add_tokenizer("kept")
    assert check_configuration_compatibility(model, config, {"cacher": "periodic"}) is True
    assert config["cacher"] == "periodic"
    assert agent_log.records == [("debug", "Checking configuration compatibility with {'cacher': 'periodic'}...")]

    # refused by the configuration (unknown algorithm), by the host (the model check)
    for candidate, refused in ((model, {"compiler": "unknown"}), ("not a pipeline", {"cacher": "auto"})):
        config["cacher"] = "periodic"
        assert check_configuration_compatibility(candidate, config, refused) is False
        assert config["cacher"] is None and config.tokenizer == "kept"


def test_only_a_value_error_means_unfit(monkeypatch):
    config = SmashConfig()

    def broken(model, smash_config, algorithms):
        raise RuntimeError("host failure")

    monkeypatch.setattr(quick, "check_model_compatibility", broken)
    with pytest.raises(RuntimeError, match="host failure"):
        check_configuration_compatibility("model", config, {"cacher": "auto"})
    assert config["cacher"] == "auto"  # not flushed


def test_required_attachments_decide_fitness():
    needs_tokenizer = algorithm("needs_tokenizer", tokenizer_required=True)
    config = config_over(needs_tokenizer)
    assert check_configuration_compatibility("model", config, {"cacher": "needs_tokenizer"}) is False
    config.add_tokenizer("tok")
    assert check_configuration_compatibility("model", config, {"cacher": "needs_tokenizer"}) is True


def test_quick_search_on_tiny_flux_picks_caching_and_compilation(agent_log):
    config = SmashConfig()
    config.add_data([0], [0], [0])
    task = Task([LatencyMetric()], device="cpu")
    assert quick_search(tiny_flux_pipeline(), config, task, False) is config
    assert (config["cacher"], config["compiler"]) == ("auto", "torch_compile")
    found = [t for level, t in agent_log.records if level == "info"]
    assert found == [f"Found configuration! Recommended configuration: {config}"]
    assert [level for level, _ in agent_log.records] == ["debug", "info"]


@pytest.mark.parametrize("metric, ranking", [(LatencyMetric(), SPEED), (DiskMemoryMetric(), MEMORY)])
def test_no_fit_tries_the_whole_ranking_and_returns_the_flushed_configuration(tried, agent_log, metric, ranking):
    config = SmashConfig()
    config.add_tokenizer("kept")
    config["cacher"] = "periodic"
    metric_twice = Tasked(metric, metric)  # one object twice counts once: no warning
    assert quick_search("model", config, metric_twice, True) is config
    assert tried == ranking
    assert type(tried[1].get("quanto_weight_bits", 4)) is int
    assert config["cacher"] is None and config.tokenizer == "kept"
    assert agent_log.records == [("error", "No compatible configuration found. Returning an empty configuration.")]


def test_first_fitting_candidate_wins_and_is_loaded_again(monkeypatch, agent_log):
    fits = algorithm("x_fast", VeltoCompiler)
    quanto = algorithm(
        "quanto", VeltoQuantizer,
        hyperparameters=[OrdinalHyperparameter("weight_bits", sequence=[2, 4, 8], default_value=8)],
    )
    loads = []
    config = config_over(fits, quanto)
    original = config.load_dict
    monkeypatch.setattr(config, "load_dict", lambda mapping: loads.append(dict(mapping)) or original(mapping))
    quick_search("model", config, Tasked(LatencyMetric()), False)
    assert config["compiler"] == "x_fast"
    assert loads == SPEED + [{"compiler": "x_fast"}]

    loads.clear()
    quick_search("model", config, Tasked(DiskMemoryMetric()), False)
    assert (config["quantizer"], config["quanto_weight_bits"]) == ("quanto", 4)
    assert loads == [MEMORY[0], MEMORY[1], MEMORY[1]]


def hashed(cls, value):
    """An instance of `cls` whose hash is `value`: a set of two such metrics yields the lower hash first."""
    return type(cls.__name__, (cls,), {"__hash__": lambda self: value})()


class Latency(LatencyMetric):
    """Latency metrics equal by their settings, and so unhashable."""

    def __eq__(self, other):
        return isinstance(other, LatencyMetric) and vars(self) == vars(other)


@pytest.mark.parametrize(
    "first, second, ranking",
    [(LatencyMetric, DiskMemoryMetric, SPEED), (DiskMemoryMetric, LatencyMetric, MEMORY)],
)
def test_several_metrics_warn_and_the_tasks_first_decides(tried, agent_log, first, second, ranking):
    # The second metric hashes lower, so gathering them in a set would put it first.
    task = Task([hashed(first, 1), hashed(second, 0)], device="cpu")
    quick_search("model", SmashConfig(), task, False)
    assert tried == ranking
    assert agent_log.records[0] == (
        "warning",
        "More than one benchmark efficiency metric found which is currently not supported for instant "
        f"search. \nUsing first metric `'{first.metric_name}'`.",
    )


def test_equal_metrics_count_once(tried, agent_log):
    quick_search("model", SmashConfig(), Tasked(Latency(), Latency()), False)
    assert tried == SPEED and agent_log.texts("warning") == []


class Accuracy(BaseMetric):
    metric_name = "accuracy"

    def __repr__(self):
        return "<accuracy metric>"


@pytest.mark.parametrize(
    "metrics, message",
    [
        ((), "No benchmark efficiency metric found. Please provide at least one benchmark efficiency metric."),
        ((Accuracy(),), "<accuracy metric> is currently not yet supported."),
    ],
)
def test_unsupported_tasks_are_refused_before_any_check(tried, metrics, message):
    config = SmashConfig()
    config["cacher"] = "auto"
    with pytest.raises(ValueError) as caught:
        quick_search("model", config, Tasked(*metrics), False)
    assert str(caught.value) == message and tried == [] and config["cacher"] == "auto"
