"""The agent's construction (target metrics, the device test), its attachments, `set_target_metrics`
and `quick_search` as the agent runs it."""

import pytest

import veltix.tuning_agent.tuning_agent as agent_module
from fixtures.agent import BlockCalls, Closeness
from fixtures.pipelines import tiny_flux_pipeline
from velto.evaluation.metrics import DiskMemoryMetric, LatencyMetric
from velto.evaluation.task import Task
from veltix.smash import VeltixModel
from veltix.tuning_agent.tuning_agent import TuningAgent

NO_DEVICE_MOVEMENT = "Model does not support device movement. Please provide a custom device cast function."
NO_CUDA = "CUDA is not available. TuningAgent is currently only supported on GPUs."


class Named(LatencyMetric):
    def __init__(self, name):
        super().__init__()
        self.metric_name = name

    def __repr__(self):
        return f"Named({self.metric_name})"


def never(model, device):
    raise AssertionError("the device cast function must not be called")


@pytest.mark.parametrize(
    "names, expected",
    [(["latency", "clip_score", "latency"], ["latency", "clip_score"]), ([], [])],
)
def test_target_metrics_default_to_the_task_names_first_occurrence_wins(names, expected):
    agent = TuningAgent("model", Task([Named(n) for n in names], device="cpu"), device_cast_fn=never)
    assert agent.target_metrics == expected
    assert list(vars(agent)) == ["model", "task", "target_metrics", "smash_config", "device_cast_fn"]
    assert agent.device_cast_fn is never and agent.model == "model"


def test_default_device_test_visits_cuda_cpu_and_the_original_device(monkeypatch, agent_log):
    visits = []
    monkeypatch.setattr(agent_module, "get_device", lambda model: "cpu:7")
    monkeypatch.setattr(agent_module, "move_to_device", lambda model, device, **kw: visits.append((device, kw)))
    agent = TuningAgent("model", Task([], device="cpu"))
    assert visits == [("cuda", {"raise_error": True}), ("cpu", {"raise_error": True}), ("cpu:7", {})]
    assert agent.device_cast_fn is agent_module.move_to_device
    assert agent_log.records == [("debug", "Testing if default device cast function is supported...")]


class Refused(ValueError):
    pass


@pytest.mark.parametrize("failing", ["get_device", "cuda", "cpu"])
def test_a_value_error_in_the_device_test_becomes_the_fixed_message(monkeypatch, failing):
    visits = []

    def get_device(model):
        if failing == "get_device":
            raise Refused("no device")
        return "cpu"

    def move(model, device, **kw):
        if device == failing:
            raise Refused(device)
        visits.append(device)

    monkeypatch.setattr(agent_module, "get_device", get_device)
    monkeypatch.setattr(agent_module, "move_to_device", move)
    with pytest.raises(ValueError) as caught:
        TuningAgent("model", Task([], device="cpu"))
    assert str(caught.value) == NO_DEVICE_MOVEMENT and type(caught.value) is ValueError
    # no further move once one failed: a failed move to the CPU leaves the model on the GPU
    assert visits == {"get_device": [], "cuda": [], "cpu": ["cuda"]}[failing]


def test_other_errors_of_the_device_test_pass_unchanged_and_this_machine_refuses(monkeypatch):
    monkeypatch.setattr(agent_module, "get_device", lambda model: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        TuningAgent("model", Task([], device="cpu"))
    monkeypatch.undo()
    with pytest.raises(ValueError, match="device movement"):  # no CUDA here: the host cannot move it
        TuningAgent(tiny_flux_pipeline(), Task([], device="cpu"))


def test_attachments_go_to_the_agents_configuration():
    agent = TuningAgent("model", Task([], device="cpu"), device_cast_fn=never)
    agent.add_tokenizer("tok")
    agent.add_processor("proc")
    agent.add_data([1], [2], [3], batch_size=2)
    config = agent.smash_config
    assert (config.tokenizer, config.processor) == ("tok", "proc")
    assert config.datamodule.test_dataset == [3] and config.datamodule.batch_size == 2


def test_set_target_metrics(agent_log):
    latency, clip, outsider = Named("latency"), Named("clip_score"), Named("latency")
    agent = TuningAgent("model", Task([latency, clip], device="cpu"), device_cast_fn=never)
    agent.set_target_metrics(["clip_score", clip, "clip_score", latency, "psnr", outsider, 5])
    assert agent.target_metrics == ["clip_score", "clip_score", "clip_score", "latency"]
    assert agent_log.records == [
        ("warning", "Metric `'psnr'` not found in the task metrics. Unable to set as target metric."),
        ("warning", "Metric `'Named(latency)'` not found in the task metrics. Unable to set as target metric."),
        ("error", "Metric `'5'` can only be a `list[str|BaseMetric|StatefulMetric]`."),
    ]
    # the list is replaced even when nothing is usable
    agent.set_target_metrics(["psnr"])
    assert agent.target_metrics == []
    with pytest.raises(TypeError):
        agent.set_target_metrics(("latency",))
    assert agent.target_metrics == []


def flux_agent():
    task = Task([BlockCalls(), Closeness()], device="cuda")
    return TuningAgent(tiny_flux_pipeline(), task, device_cast_fn=never)


def test_quick_search_without_cuda(agent_log):
    agent = flux_agent()
    with pytest.raises(RuntimeError) as caught:
        agent.quick_search()
    assert str(caught.value) == NO_CUDA and agent_log.records == []

    config = agent.quick_search(return_config=True)
    assert config is agent.smash_config
    assert (config["cacher"], config["compiler"]) == ("auto", "torch_compile")


def test_quick_search_smashes_the_model_with_what_it_found(cuda, monkeypatch):
    agent = flux_agent()
    smashed = agent.quick_search()
    assert isinstance(smashed, VeltixModel) and smashed.model is agent.model
    assert smashed.smash_config.items() == agent.smash_config.items()  # its record of the smash
    assert hasattr(agent.model, "step_driver")  # the "auto" cacher was applied to the agent's model

    # nothing fits: the model is smashed with the flushed configuration
    agent = TuningAgent("model", Task([DiskMemoryMetric()], device="cuda"), device_cast_fn=never)
    calls = []
    monkeypatch.setattr(agent_module, "smash", lambda model, config: calls.append((model, config)) or "smashed")
    assert agent.quick_search(verbose=True) == "smashed"
    assert calls == [("model", agent.smash_config)]
    assert all(agent.smash_config[g] is None for g in ("quantizer", "compiler"))
