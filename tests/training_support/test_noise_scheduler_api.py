"""Training schedulers, timesteps, noising and targets from a pipeline's noise scheduler."""
import logging
from types import SimpleNamespace

import pytest
import torch
from diffusers import DDPMScheduler, EulerDiscreteScheduler, FlowMatchEulerDiscreteScheduler

from veltix.algorithms.recovery.finetuners.diffusers import noise_scheduler_api as api


def configured(**config):
    """A scheduler object whose configuration has exactly the given entries."""
    return SimpleNamespace(config=SimpleNamespace(**config))


class Custom:
    """A scheduler built in code: its configuration records no class name and no prediction type."""

    config = SimpleNamespace(num_train_timesteps=10)


@pytest.mark.parametrize(
    "scheduler, kind",
    [
        (FlowMatchEulerDiscreteScheduler(), "flow_prediction"),  # built in code: neither entry
        (configured(_class_name="FlowMatchEulerDiscreteScheduler"), "flow_prediction"),
        (configured(_class_name="MyFLOWMATCHScheduler"), "flow_prediction"),
        (configured(_class_name="DDPMScheduler", prediction_type="flow_prediction"), "flow_prediction"),
        (EulerDiscreteScheduler(prediction_type="v_prediction"), "v_prediction"),
        (EulerDiscreteScheduler(), "epsilon"),
        (configured(_class_name="DDPMScheduler", prediction_type="sample"), "sample"),
        (configured(_class_name="DDIMScheduler"), "DDIMScheduler"),
        (Custom(), "Custom"),
    ],
)
def test_prediction_type(scheduler, kind):
    assert api.get_prediction_type(scheduler) == kind


def test_a_none_prediction_type_fails_in_the_lower_casing():
    with pytest.raises(AttributeError):
        api.get_prediction_type(configured(_class_name="X", prediction_type=None))


@pytest.mark.parametrize(
    "pipeline_scheduler, kind",
    [
        (FlowMatchEulerDiscreteScheduler(shift=3.0), FlowMatchEulerDiscreteScheduler),
        (EulerDiscreteScheduler(prediction_type="v_prediction", beta_end=0.02), DDPMScheduler),
    ],
)
def test_training_scheduler_is_a_new_one_from_the_configuration(pipeline_scheduler, kind):
    training = api.get_training_scheduler(pipeline_scheduler)
    assert type(training) is kind and training is not pipeline_scheduler
    for key in ("shift", "prediction_type", "beta_end"):
        if key in pipeline_scheduler.config:
            assert training.config[key] == pipeline_scheduler.config[key]


def test_unknown_kind_warns_and_keeps_the_native_scheduler(caplog):
    native = configured(_class_name="DDPMScheduler", prediction_type="sample")
    with caplog.at_level(logging.WARNING, logger="velto"):
        assert api.get_training_scheduler(native) is native
    assert caplog.messages == [
        "Could not infer a scheduler for finetuning SimpleNamespace, defaulting to the native scheduler, "
        "which may cause numerical issues."
    ]
    with pytest.raises(ValueError, match="^Unknown prediction type or scheduler sample$"):
        api.get_target(native, torch.zeros(1), torch.zeros(1), torch.zeros(1))


def test_sample_timesteps_without_a_table_counts_down_from_the_noisiest():
    scheduler = SimpleNamespace(config=SimpleNamespace(num_train_timesteps=1000), timesteps=None)
    torch.manual_seed(3)
    expected = 999 - torch.randint(0, 1000, (64,))
    torch.manual_seed(3)
    timesteps = api.sample_timesteps(scheduler, 64, "cpu")
    assert timesteps.dtype == torch.int64 and torch.equal(timesteps, expected)
    assert 0 <= int(timesteps.min()) and int(timesteps.max()) <= 999
    assert api.sample_timesteps(scheduler, 0, torch.device("cpu")).shape == (0,)


def test_sample_timesteps_with_a_table_takes_its_entries():
    scheduler = api.get_training_scheduler(FlowMatchEulerDiscreteScheduler())
    torch.manual_seed(0)
    first = api.sample_timesteps(scheduler, 16, "cpu")
    torch.manual_seed(0)
    assert torch.equal(first, api.sample_timesteps(scheduler, 16, "cpu"))
    assert first.dtype == scheduler.timesteps.dtype and torch.isin(first, scheduler.timesteps).all()


@pytest.mark.parametrize("batch_size", [True, 2.0, None])
def test_batch_size_must_be_an_int(batch_size):
    state = torch.random.get_rng_state()
    with pytest.raises(TypeError, match="argument 'batch_size' must be int"):
        api.sample_timesteps(Custom(), batch_size, "cpu")
    assert torch.equal(state, torch.random.get_rng_state())


class Noiser:
    def __init__(self, *methods):
        self.calls = []
        for name in methods:
            setattr(self, name, lambda *args, _name=name: self.calls.append((_name, args)) or _name)


def test_add_noise_prefers_add_noise_and_swaps_arguments_for_scale_noise():
    latents, noise, timesteps = object(), object(), object()
    both = Noiser("add_noise", "scale_noise")
    assert api.add_noise(both, latents, noise, timesteps) == "add_noise"
    assert both.calls == [("add_noise", (latents, noise, timesteps))]
    scaling = Noiser("scale_noise")
    assert api.add_noise(scaling, latents, noise, timesteps) == "scale_noise"
    assert scaling.calls == [("scale_noise", (latents, timesteps, noise))]
    with pytest.raises(ValueError, match="^Unknown method for adding noise to latents$"):
        api.add_noise(Noiser(), latents, noise, timesteps)


def test_targets_per_prediction_type():
    latents, noise = torch.randn(2, 4, 3, 3), torch.randn(2, 4, 3, 3)
    timesteps = torch.tensor([10, 900])
    epsilon = api.get_training_scheduler(EulerDiscreteScheduler())
    assert api.get_target(epsilon, latents, noise, timesteps) is noise

    velocity = api.get_training_scheduler(EulerDiscreteScheduler(prediction_type="v_prediction"))
    expected = velocity.get_velocity(latents, noise, timesteps)
    assert torch.equal(api.get_target(velocity, latents, noise, timesteps), expected)

    flow = api.get_training_scheduler(FlowMatchEulerDiscreteScheduler())
    assert torch.equal(api.get_target(flow, latents, noise, timesteps), noise - latents)
    # Noising a flow-matching scheduler goes through scale_noise at table timesteps.
    torch.manual_seed(0)
    table_timesteps = api.sample_timesteps(flow, 2, "cpu")
    noisy = api.add_noise(flow, latents, noise, table_timesteps)
    assert torch.equal(noisy, flow.scale_noise(latents, table_timesteps, noise))
