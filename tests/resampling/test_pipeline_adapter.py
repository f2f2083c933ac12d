"""PipelineAdapter: construction, per-run reset, sampling-mode checks, the base operations; and the
adapter factory of the sibling package."""
import pytest
import torch
from resampling_toy import ToyAdapter

from veltix.algorithms.resampling import pipeline_adapter as adapters
from veltix.algorithms.resampling.pipeline_adapter.pipeline_adapter import PipelineAdapter


def test_construction(toy_pipe):
    modes = ["bilinear", "nearest"]
    adapter = ToyAdapter(toy_pipe, "nearest", modes)
    assert adapter.pipe is toy_pipe and adapter.scheduler is toy_pipe.scheduler
    assert (adapter.h, adapter.w, adapter.f, adapter.num_steps, adapter.latent) == (None,) * 5
    assert adapter.valid_sampling_modes is modes and adapter.sampling_mode == "nearest"
    # An integer factor is held as a float; the temporal factor keeps its default.
    assert (adapter.spatial_scaling_factor, adapter.temporal_scaling_factor) == (8.0, 4.0)
    assert type(adapter.spatial_scaling_factor) is float
    built_with = toy_pipe.scheduler  # the adapter holds it weakly: kept alive here
    toy_pipe.scheduler = object()
    assert adapter.scheduler is built_with  # taken once, at construction


@pytest.mark.parametrize(
    "mode, modes, error, message",
    [
        ("cubic", ["bilinear", "nearest"], ValueError,
         "Invalid sampling mode: cubic. Available modes: ['bilinear', 'nearest']"),
        ("default", ["bilinear"], ValueError, "Invalid sampling mode: default. Available modes: ['bilinear']"),
        ("Bilinear", ["bilinear"], ValueError, "Invalid sampling mode: Bilinear. Available modes: ['bilinear']"),
        (None, ["bilinear"], TypeError, None),
        ("bilinear", ("bilinear",), TypeError, None),
    ],
)
def test_construction_refuses(toy_pipe, mode, modes, error, message):
    with pytest.raises(error) as err:
        ToyAdapter(toy_pipe, mode, modes)
    if message:
        assert str(err.value) == message


def test_default_mode_and_factor_types(toy_pipe):
    assert ToyAdapter(toy_pipe, "default", ["default"]).sampling_mode == "default"
    with pytest.raises(TypeError):
        PipelineAdapter.__init__(ToyAdapter.__new__(ToyAdapter), toy_pipe, "a", ["a"], spatial_scaling_factor="8")
    with pytest.raises(AttributeError):
        ToyAdapter(object(), "bilinear")


def test_reset_takes_the_call_geometry(toy_pipe):
    adapter = ToyAdapter(toy_pipe)
    adapter.latent = torch.zeros(1)
    adapter.reset(1, "prompt", height=768, width=1360, num_inference_steps=28, guidance=2.0)
    assert (adapter.h, adapter.w, adapter.f, adapter.num_steps, adapter.latent) == (768, 1360, None, 28, None)
    adapter.reset("prompt")
    assert (adapter.h, adapter.w, adapter.f, adapter.num_steps) == (None,) * 4
    adapter.reset(height=None, num_frames=16)
    assert (adapter.h, adapter.f) == (None, 16)


def test_set_params(toy_pipe):
    adapter = ToyAdapter(toy_pipe)
    adapter.set_params(stage_1_fraction=0.3, unrelated="x")
    assert adapter.sampling_mode == "bilinear"
    adapter.set_params(sampling_mode="nearest")
    assert adapter.sampling_mode == "nearest"
    with pytest.raises(ValueError, match=r"^Invalid sampling mode: area\. Available modes: \['bilinear', 'nearest'\]$"):
        adapter.set_params(sampling_mode="area")
    with pytest.raises(TypeError):
        adapter.set_params(sampling_mode=None)  # a present key counts, even with None
    assert adapter.sampling_mode == "nearest"
    adapter.valid_sampling_modes.remove("nearest")
    with pytest.raises(ValueError, match="Invalid sampling mode: nearest"):
        adapter.set_params()  # the current mode is checked again against the current list


def test_base_operations(toy_pipe):
    adapter = ToyAdapter(toy_pipe)
    latent = torch.randn(2, 4, 3, 5, dtype=torch.float64)
    noise = adapter.generate_noise(latent, 0.5)
    again = adapter.generate_noise(latent, 1.0)
    assert noise.shape == latent.shape and noise.dtype == torch.float64 and noise.device == latent.device
    assert torch.equal(noise, again)
    assert torch.equal(noise, torch.randn(latent.shape, generator=torch.Generator().manual_seed(0), dtype=torch.float64))
    output = object()
    args = (1, 2, 3)
    assert adapter.extract_noise_pred(output, latent, 0.5) is output
    assert adapter.pad_scheduler_args(0.5, args) is args and adapter.unpad_scheduler_args(1.0, args) is args


def test_timesteps_follow_the_scheduler(toy_pipe):
    adapter = ToyAdapter(toy_pipe)
    toy_pipe.scheduler.set_timesteps(4)
    before = adapter.timesteps
    assert before is toy_pipe.scheduler.timesteps
    adapter.reset(num_inference_steps=4)
    adapter.change_scheduler_timesteps(0.5)
    assert adapter.timesteps is toy_pipe.scheduler.timesteps and not torch.equal(before, adapter.timesteps)
    with pytest.raises(AttributeError):
        adapter.timesteps = before


def test_abstract_operations(toy_pipe):
    class ThreeOfFour(PipelineAdapter):
        def generate_first_latent(self, scale_factor, generator, kwargs): ...
        def overwrite_kwargs(self, step, scale_factor, kwargs): ...
        def scale(self, latent, scale_factor, scale_factor_next): ...

    with pytest.raises(TypeError, match="change_scheduler_timesteps"):
        ThreeOfFour(toy_pipe, "a", ["a"])
    with pytest.raises(TypeError):
        PipelineAdapter(toy_pipe, "a", ["a"])

    adapter = ToyAdapter(toy_pipe)
    for call in (
        lambda: PipelineAdapter.generate_first_latent(adapter, 0.5, None, {}),
        lambda: PipelineAdapter.overwrite_kwargs(adapter, 0, 0.5, {}),
        lambda: PipelineAdapter.scale(adapter, None, 0.5, 1.0),
        lambda: PipelineAdapter.change_scheduler_timesteps(adapter, 0.5),
    ):
        with pytest.raises(NotImplementedError) as err:
            call()
        assert err.value.args == ()


def test_adapter_factory(toy_pipe):
    # Only pipelines whose adapter module is present are offered.
    assert adapters.SUPPORTED_PIPELINES <= set(adapters.ADAPTERS)
    for name in adapters.SUPPORTED_PIPELINES:
        entry = adapters.ADAPTERS[name]
        assert adapters._present(entry.module)
    with pytest.raises(ValueError, match="ToyPipeline"):
        adapters.get_pipeline_adapter(toy_pipe, sampling_mode="default")
