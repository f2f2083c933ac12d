"""The progressive-resolution and bottleneck algorithm classes, through the host's protocol."""
import logging
from types import SimpleNamespace

import pytest
import torch
from ConfigSpace import CategoricalHyperparameter, UniformFloatHyperparameter
from diffusers import EulerDiscreteScheduler, FlowMatchEulerDiscreteScheduler
from fixtures.pipelines import ToyPipeline, toy_pipeline
from resampling_toy import ToyAdapter, record_pipeline

from velto.config.smash_config import SmashConfig, SmashConfigPrefixWrapper
from velto.config.smash_space import SmashSpace
from veltix.algorithms.resampling import VeltoResampler, bottleneck, progressive_resolution
from veltix.algorithms.resampling.resampler import Resampler

PROGRESSIVE = SimpleNamespace(
    module=progressive_resolution,
    cls=progressive_resolution.ProgressiveResolutionResampler,
    name="progressive_resolution",
    reference="Jenga Paper",
    title="Progressive Resolution",
    factory="get_progressive_resolution_schedule",
    factory_kwargs={"scale_factor": 0.5, "fraction": 0.4, "stages": 2},
    descriptions=(
        "Controls how much the spatial dimensions are scaled down in the first stage. Lower values yield faster "
        "inference but may compromise quality.",
        "Controls how much of the steps are performed using downsampling. Higher values yield faster inference but "
        "may compromise quality.",
    ),
)
BOTTLENECK = SimpleNamespace(
    module=bottleneck,
    cls=bottleneck.BottleneckResampler,
    name="bottleneck",
    reference="Bottleneck Sampling Paper",
    title="Bottleneck Sampling",
    factory="get_bottleneck_sampling_schedule",
    factory_kwargs={"scale_factor": 0.4, "fraction": 0.5},
    descriptions=(
        "Controls how much the spacial dimensions are scaled down in the bottleneck stage. Lower values yield faster "
        "inference but may compromise quality.",
        "Controls how much of the steps are assigned to the bottleneck stage. Higher values yield faster inference "
        "but may compromise quality.",
    ),
)
TWINS = pytest.mark.parametrize("twin", [PROGRESSIVE, BOTTLENECK], ids=["progressive", "bottleneck"])


@TWINS
def test_class_attributes(twin):
    algorithm = twin.cls()
    assert isinstance(algorithm, VeltoResampler) and algorithm.algorithm_group == "resampler"
    assert algorithm.algorithm_name == twin.name and list(algorithm.references) == [twin.reference]
    assert algorithm.references[twin.reference].startswith("https://")
    assert (algorithm.tokenizer_required, algorithm.processor_required, algorithm.dataset_required) == (False,) * 3
    assert algorithm.runs_on == ["cpu", "cuda"]
    assert list(algorithm.compatible_algorithms.items()) == [
        ("cacher", ["auto", "periodic"]),
        ("distiller", ["hyper"]),
        ("compiler", ["torch_compile", "stable_fast"]),
        ("quantizer", ["hqq_diffusers", "diffusers_int8", "torchao", "fp8", "fp4"]),
        ("factorizer", ["qkv_diffusers"]),
        ("pruner", ["prompt_trim"]),
        ("distributer", ["ring_attn"]),
        ("kernel", ["flash_attn3"]),
    ]
    packages = algorithm.import_algorithm_packages()
    assert packages == {} and packages is not algorithm.import_algorithm_packages()


@TWINS
def test_hyperparameters(twin):
    algorithm = twin.cls()
    declared = algorithm.get_hyperparameters()
    defaults = (twin.factory_kwargs["scale_factor"], twin.factory_kwargs["fraction"])
    scale, fraction, mode, *rest = declared
    for hyperparameter, lower, default, text in zip((scale, fraction), (0.1, 0.0), defaults, twin.descriptions):
        assert isinstance(hyperparameter, UniformFloatHyperparameter) and not hyperparameter.log
        assert (hyperparameter.lower, hyperparameter.upper, hyperparameter.default_value) == (lower, 1.0, default)
        assert hyperparameter.meta == {"desc": text}
    assert [scale.name, fraction.name, mode.name] == ["scale_factor", "downsampling_fraction", "sampling_mode"]
    assert isinstance(mode, CategoricalHyperparameter) and mode.default_value == "default"
    assert list(mode.choices) == ["bilinear", "bicubic", "trilinear", "area", "nearest", "default"]
    assert mode.meta == {"desc": "Sampling mode. Use 'default' for automatic selection based on the pipeline."}
    if twin is PROGRESSIVE:
        (stages,) = rest
        assert stages.name == "stages" and list(stages.choices) == [2, 3] and stages.default_value == 2
        assert stages.meta["desc"].startswith("Number of resampling stages. When using 3 stages")
    else:
        assert rest == []
    assert algorithm.get_hyperparameters()[0] is not scale


class FlowMatchSubclass(FlowMatchEulerDiscreteScheduler):
    pass


class RenamedToy(ToyPipeline):
    pass


def model_with(cls=ToyPipeline, scheduler=FlowMatchEulerDiscreteScheduler):
    model = cls()
    model.scheduler = scheduler() if isinstance(scheduler, type) else scheduler
    return model


@TWINS
@pytest.mark.parametrize(
    "make_model, supported, logged",
    [
        (lambda: SimpleNamespace(transformer=None), False, []),
        (lambda: model_with(), True, []),
        (lambda: model_with(scheduler=FlowMatchSubclass), True, []),
        (lambda: model_with(scheduler=EulerDiscreteScheduler), False, ["warning"]),
        (lambda: model_with(scheduler=None), False, ["warning"]),
        (lambda: model_with(RenamedToy), False, ["error"]),
        (lambda: model_with(RenamedToy, EulerDiscreteScheduler), False, ["error", "warning"]),
    ],
    ids=["no-scheduler", "supported", "scheduler-subclass", "other-scheduler", "no-scheduler-object",
         "renamed-class", "both"],
)
def test_model_check(twin, make_model, supported, logged, monkeypatch, caplog):
    monkeypatch.setattr(twin.module, "SUPPORTED_PIPELINES", frozenset({"ToyPipeline"}))
    model = make_model()
    caplog.set_level(logging.DEBUG, logger="velto")
    assert twin.cls().model_check_fn(model) is supported
    messages = {
        "error": f"Pipeline {type(model).__name__} is not supported by {twin.title}.",
        "warning": f"{twin.title} is designed for the `FlowMatchEulerDiscreteScheduler`. It might not work as "
        "expected with other schedulers.",
    }
    assert [(r.levelname.lower(), r.getMessage()) for r in caplog.records] == [(lvl, messages[lvl]) for lvl in logged]


def view_for(twin, tmp_path, **values):
    space = SmashSpace()
    space.register_algorithm(twin.cls)
    config = SmashConfig(cache_dir=tmp_path, space=space)
    config["resampler"] = twin.name
    for key, value in values.items():
        config[f"{twin.name}_{key}"] = value
    return SmashConfigPrefixWrapper(config, f"{twin.name}_")


@pytest.fixture
def spies(monkeypatch):
    """Records the factory calls of both algorithm modules; the adapter factory serves the toy pipeline."""
    calls = []
    for module in (progressive_resolution, bottleneck):
        for name in ("get_progressive_resolution_schedule", "get_bottleneck_sampling_schedule"):
            if hasattr(module, name):
                real = getattr(module, name)
                monkeypatch.setattr(module, name, lambda real=real, name=name, **kw: calls.append((name, kw)) or real(**kw))

        def adapter_factory(model, sampling_mode):
            calls.append(("get_pipeline_adapter", {"sampling_mode": sampling_mode}))
            return ToyAdapter(model)

        monkeypatch.setattr(module, "get_pipeline_adapter", adapter_factory)
    return calls


@TWINS
def test_apply_with_the_defaults(twin, spies, tmp_path):
    pipe = toy_pipeline()
    backbone, _ = record_pipeline(pipe)
    assert twin.cls()._apply(pipe, view_for(twin, tmp_path)) is pipe
    assert spies == [(twin.factory, twin.factory_kwargs), ("get_pipeline_adapter", {"sampling_mode": "default"})]
    helper = pipe.resampling_helper
    assert isinstance(helper, Resampler) and helper.enabled and helper.pipe is pipe
    assert isinstance(helper.pipeline_adapter, ToyAdapter)

    out = pipe.__call__(num_inference_steps=10, generator=torch.Generator().manual_seed(0))
    assert out.shape == (1, 4, 8, 8)
    sizes = [kwargs["hidden_states"].shape[-1] for _, kwargs in backbone.calls]
    if twin is PROGRESSIVE:
        assert sizes == [4] * 4 + [8] * 6
    else:
        assert sizes == [8] * 2 + [3] * 5 + [8] * 3


def test_configured_values_reach_the_factories_unchanged(spies, tmp_path):
    view = view_for(PROGRESSIVE, tmp_path, scale_factor=1.0, downsampling_fraction=1.0, stages=3, sampling_mode="area")
    PROGRESSIVE.cls()._apply(toy_pipeline(), view)
    view = view_for(BOTTLENECK, tmp_path, scale_factor=0.1, downsampling_fraction=0.0, sampling_mode="nearest")
    BOTTLENECK.cls()._apply(toy_pipeline(), view)
    assert spies == [
        ("get_progressive_resolution_schedule", {"scale_factor": 1.0, "fraction": 1.0, "stages": 3}),
        ("get_pipeline_adapter", {"sampling_mode": "area"}),
        ("get_bottleneck_sampling_schedule", {"scale_factor": 0.1, "fraction": 0.0}),
        ("get_pipeline_adapter", {"sampling_mode": "nearest"}),
    ]


@TWINS
def test_apply_failures_leave_the_pipeline_alone(twin, spies):
    pipe = toy_pipeline()
    forward = pipe.transformer.forward
    with pytest.raises(KeyError):
        twin.cls()._apply(pipe, {"scale_factor": 0.5, "stages": 2})
    assert spies == []
    with pytest.raises(KeyError, match="sampling_mode"):
        twin.cls()._apply(pipe, {"scale_factor": 0.5, "downsampling_fraction": 0.4, "stages": 2})
    assert [name for name, _ in spies] == [twin.factory]
    with pytest.raises(ValueError, match="Scale factor"):
        twin.cls()._apply(pipe, {"scale_factor": 0.0, "downsampling_fraction": 0.4, "stages": 2,
                                 "sampling_mode": "default"})
    pipe.step_driver = SimpleNamespace(schedule=None, cache_list=[], scheduler_cache=None)  # a midpoint driver
    with pytest.raises(ValueError, match="midpoint"):
        twin.cls()._apply(pipe, {"scale_factor": 0.5, "downsampling_fraction": 0.4, "stages": 2,
                                 "sampling_mode": "default"})
    assert not hasattr(pipe, "resampling_helper") and pipe.transformer.forward == forward
