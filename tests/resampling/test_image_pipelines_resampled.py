"""Resampled runs of the tiny FLUX, FLUX Kontext and HiDream pipelines: built directly (adapter factory
and Resampler) and through `smash`, alone and on top of periodic caching. A recorder on the
transformer's `forward`, installed before the resampler, sees what the resampler hands on."""
import copy
import pickle
from functools import partial

import pytest
import torch
from fixtures.image_pipelines import (
    hidream_call,
    hidream_pipeline,
    image_flux_call,
    image_flux_pipeline,
    kontext_call,
    kontext_pipeline,
    reference_image,
)
from fixtures.pipelines import flux_call_kwargs, tiny_flux_pipeline
from resampling_toy import Recorder

from velto.config.smash_config import SmashConfig
from veltix.algorithms.resampling.pipeline_adapter import get_pipeline_adapter
from veltix.algorithms.resampling.resampler import Resampler
from veltix.algorithms.resampling.schedule import (
    get_bottleneck_sampling_schedule,
    get_progressive_resolution_schedule,
)
from veltix.smash import smash

STEPS = 6


def with_image(call, height=64, width=64):
    return lambda steps=STEPS: dict(call(steps, height=height, width=width), image=reference_image(height, width))


def packed_tokens(kwargs):
    return kwargs["hidden_states"].shape[1]


def kontext_target_tokens(kwargs):
    return int((kwargs["img_ids"][:, 0] == 0).sum())  # the reference's tokens are group 1


def hidream_tokens(kwargs):
    return kwargs["hidden_states"][0, 0].numel() // 4  # one token per 2 x 2 latent cells


# case: (pipeline builder, call keywords, the generated image's tokens in a transformer call,
#        their number at scale 0.5 and at full size)
CASES = {
    "flux": (image_flux_pipeline, image_flux_call, packed_tokens, 4, 16),
    "kontext": (kontext_pipeline, with_image(kontext_call), kontext_target_tokens, 4, 16),
    "kontext_64x96": (kontext_pipeline, with_image(kontext_call, 64, 96), kontext_target_tokens, 6, 24),
    "kontext_text_to_image": (kontext_pipeline, kontext_call, kontext_target_tokens, 4, 16),
    "hidream": (hidream_pipeline, hidream_call, hidream_tokens, 4, 16),
    # Off the preferred area of 64 x 64 pixels, rescaled by the pipeline: to 64 x 64, and to 48 x 64.
    "hidream_32x32": (hidream_pipeline, partial(hidream_call, height=32, width=32), hidream_tokens, 4, 16),
    "hidream_64x96": (hidream_pipeline, partial(hidream_call, height=64, width=96), hidream_tokens, 2, 12),
}
SCHEDULES = {
    "progressive_resolution": lambda: get_progressive_resolution_schedule(scale_factor=0.5, fraction=0.4, stages=2),
    "bottleneck": lambda: get_bottleneck_sampling_schedule(scale_factor=0.5, fraction=0.5),
}


def run_lengths(values):
    out = []
    for value in values:
        if not out or out[-1] != value:
            out.append(value)
    return out


def resampled(pipe, schedule):
    """A recorder on the transformer, then an enabled resampler with the family's adapter."""
    recorder = Recorder(pipe.transformer.forward)
    pipe.transformer.forward = recorder
    resampler = Resampler(pipe, SCHEDULES[schedule](), get_pipeline_adapter(pipe))
    resampler.enable()
    return recorder, resampler


@pytest.mark.parametrize("schedule", list(SCHEDULES))
@pytest.mark.parametrize("case", list(CASES))
def test_resampled_run(case, schedule):
    build, call, target_tokens, small, full = CASES[case]
    pipe = build()
    plain = pipe.__call__(**call())[0]
    recorder, resampler = resampled(pipe, schedule)
    out = pipe.__call__(**call())[0]
    assert out.shape == plain.shape and torch.isfinite(out).all()

    kwargs = [kw for _, kw in recorder.calls]
    tokens = [target_tokens(kw) for kw in kwargs]
    assert run_lengths(tokens) == ([small, full] if schedule == "progressive_resolution" else [full, small, full])
    scales = [resampler.stage_schedule[i] for i in range(STEPS)]
    assert tokens == [small if s == 0.5 else full for s in scales]
    if "img_ids" in kwargs[0]:
        assert all(kw["img_ids"].shape[0] == kw["hidden_states"].shape[1] for kw in kwargs)
    assert torch.equal(pipe.__call__(**call())[0], out)  # same seed, same output


@pytest.mark.parametrize("case", ["kontext", "kontext_text_to_image"])
def test_kontext_step_0_input(case):
    build, call, _, small, _ = CASES[case]
    pipe = build()
    recorder, resampler = resampled(pipe, "progressive_resolution")
    pipe.__call__(**call())
    first = recorder.calls[0][1]
    adapter = resampler.pipeline_adapter
    groups = first["img_ids"][:, 0].tolist()
    if case == "kontext":
        # Target tokens, then the reference encoded at the stage's size: groups 0, then 1.
        assert groups == [0] * small + [1] * small
        assert adapter.scaled_image_latent is adapter.image_latent  # the run ended at full size
    else:
        assert groups == [0] * small and adapter.image_latent is None


def test_hidream_guidance_input_and_unipc():
    pipe = hidream_pipeline()
    recorder, _ = resampled(pipe, "progressive_resolution")
    pipe.__call__(**hidream_call())
    first = recorder.calls[0][1]["hidden_states"]
    assert first.shape == (2, 4, 4, 4) and torch.equal(first[0], first[1])
    unguided = hidream_pipeline()
    recorder, _ = resampled(unguided, "progressive_resolution")
    unguided.__call__(**hidream_call(guidance_scale=1.0))
    assert recorder.calls[0][1]["hidden_states"].shape == (1, 4, 4, 4)

    # A UniPC scheduler is re-timed by its step count and completes when built directly ...
    unipc = hidream_pipeline(unipc=True)
    plain = unipc.__call__(**hidream_call())[0]
    resampled(unipc, "bottleneck")
    out = unipc.__call__(**hidream_call())[0]
    assert out.shape == plain.shape and torch.isfinite(out).all()
    # ... while the model check of the resampling algorithms refuses it under smash.
    config = SmashConfig()
    config["resampler"] = "progressive_resolution"
    with pytest.raises(ValueError, match="does not support"):
        smash(hidream_pipeline(unipc=True), config)


def own_attributes(pipe):
    return [set(vars(obj)) for obj in (pipe, pipe.transformer, pipe.scheduler)]


def computed_calls(pipe):
    """Transformer computations that really run: the patch embedding is reached only by the original forward."""
    calls = []
    pipe.transformer.x_embedder.register_forward_hook(lambda *args: calls.append(1))
    return calls


@pytest.mark.parametrize("resampler", ["progressive_resolution", "bottleneck"])
@pytest.mark.parametrize("case", ["flux", "kontext", "hidream"])
def test_through_smash_on_periodic_caching(case, resampler):
    build, call, *_ = CASES[case]
    pipe = build()
    originals = (pipe.__call__, pipe.transformer.forward, pipe.scheduler.step)
    plain = pipe.__call__(**call(10))[0]
    before = own_attributes(pipe)
    config = SmashConfig()
    config["cacher"] = "periodic"
    config["resampler"] = resampler
    smashed = smash(pipe, config)
    computed = computed_calls(pipe)
    out = smashed(**call(10))[0]
    assert out.shape == plain.shape and torch.isfinite(out).all()

    schedule = pipe.step_driver.schedule.schedule
    assert len(computed) == sum(schedule) < 10
    stage = pipe.resampling_helper.stage_schedule
    changes = [i for i in range(9) if stage.is_stage_change(i)]
    assert changes and all(schedule[i + 1] == 1 for i in changes)  # a computed call after each change

    smashed.destroy()
    assert (pipe.__call__, pipe.transformer.forward, pipe.scheduler.step) == originals
    assert own_attributes(pipe) == before
    assert torch.equal(pipe.__call__(**call(10))[0], plain)


@pytest.mark.parametrize("case", ["flux", "kontext", "hidream"])
def test_copies_of_a_smashed_pipeline_run_alike(case):
    # The adapters keep their state on the instance: a copy gets its own adapter, on the copy.
    build, call, *_ = CASES[case]
    pipe = build()
    config = SmashConfig()
    config["resampler"] = "progressive_resolution"
    out = smash(pipe, config)(**call())[0]
    for copied in (copy.deepcopy(pipe), pickle.loads(pickle.dumps(pipe))):
        assert copied.resampling_helper.pipeline_adapter.pipe is copied
        assert torch.equal(copied.__call__(**call())[0], out)


# ----------------------------------------------------------------------------------------------
# Faults


def test_a_call_without_a_size_runs_at_the_size_the_pipeline_makes():
    # The call signature declares no default size (1024 stands in for it), while the pipeline makes
    # default_sample_size * vae_scale_factor = 64 pixels.
    pipe = image_flux_pipeline()
    pipe.default_sample_size = 8
    call = {k: v for k, v in image_flux_call().items() if k not in ("height", "width")}
    plain = pipe.__call__(**call)[0]
    recorder, _ = resampled(pipe, "progressive_resolution")
    out = pipe.__call__(**dict(call, generator=torch.Generator().manual_seed(0)))[0]
    assert out.shape == plain.shape == (1, 16, 16)  # 4 x 4 tokens
    assert run_lengths([kw["hidden_states"].shape[1] for _, kw in recorder.calls]) == [4, 16]


def test_flux_resizes_with_the_pipelines_vae_factor():
    # The tiny pipeline's VAE has factor 2 (4 pixels per token): a resize unpacked as for factor 8
    # failed at the first stage change. With true guidance the transformer runs twice a step, and both
    # calls of step 0 get the adapter's first latent.
    pipe = tiny_flux_pipeline()
    plain = pipe.__call__(**flux_call_kwargs(STEPS, true_cfg=True))[0]
    recorder, resampler = resampled(pipe, "progressive_resolution")
    out = pipe.__call__(**flux_call_kwargs(STEPS, true_cfg=True))[0]
    assert out.shape == plain.shape == (1, 64, 16)  # 32 x 32 pixels
    hidden = [kw["hidden_states"] for _, kw in recorder.calls]
    assert len(hidden) == 2 * STEPS and hidden[0] is hidden[1] is resampler.pipeline_adapter.latent
    assert run_lengths([h.shape[1] for h in hidden]) == [16, 64]


def test_kontext_finds_a_reference_passed_by_position():
    pipe = kontext_pipeline()
    _, resampler = resampled(pipe, "progressive_resolution")
    image = reference_image()
    by_keyword = pipe.__call__(image=image, **kontext_call())[0]
    by_position = pipe.__call__(image, **kontext_call())[0]
    assert resampler.pipeline_adapter.image is image and not resampler.pipeline_adapter.text_to_image
    assert torch.equal(by_position, by_keyword)
    assert not torch.equal(pipe.__call__(**kontext_call())[0], by_keyword)  # an edit, not text-to-image
    pipe.__call__(None, **kontext_call())
    assert resampler.pipeline_adapter.text_to_image


@pytest.mark.parametrize(
    "case, extra, images",
    [
        ("flux", {"num_images_per_prompt": 2}, 2),
        ("kontext", {"num_images_per_prompt": 2}, 2),
        ("hidream", {"num_images_per_prompt": 2}, 2),  # guidance doubles the transformer's batch to 4
        ("hidream", {"num_images_per_prompt": 3, "guidance_scale": 1.0}, 3),
    ],
)
def test_several_images_per_call_are_refused(case, extra, images):
    build, call, *_ = CASES[case]
    pipe = build()
    _, resampler = resampled(pipe, "progressive_resolution")
    with pytest.raises(ValueError) as error:
        pipe.__call__(**dict(call(), **extra))
    assert str(error.value) == f"Resampling makes one image per pipeline call; this call makes {images}."
    assert resampler.pipeline_adapter.latent is None
