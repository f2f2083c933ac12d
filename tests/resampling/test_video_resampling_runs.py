"""Resampled runs of the tiny Wan text-to-video, Wan image-to-video, HunyuanVideo and Qwen-Image
pipelines, through `smash` and built directly: the output has the plain run's shape, the transformer
sees each stage's grid, a seed gives one output, the image condition matches the plain run's at full
resolution, step caching underneath computes after every stage change, copies run alike, the undo
leaves nothing behind, and set-ups that resampling cannot serve are refused before anything runs."""
import copy
import pickle
from functools import partial

import pytest
import torch
from diffusers import UniPCMultistepScheduler
from fixtures.video_pipelines import (
    hunyuan_call_kwargs,
    qwen_call_kwargs,
    tiny_hunyuan_pipeline,
    tiny_qwen_pipeline,
    tiny_wan_i2v_pipeline,
    tiny_wan_pipeline,
    wan_call_kwargs,
    wan_i2v_call_kwargs,
)

from velto.config.smash_config import SmashConfig
from veltix.algorithms.resampling.pipeline_adapter import get_pipeline_adapter
from veltix.algorithms.resampling.resampler import Resampler
from veltix.algorithms.resampling.schedule import (
    get_bottleneck_sampling_schedule,
    get_progressive_resolution_schedule,
)
from veltix.smash import smash, unsmash

STEPS = 6
# (pipeline builder, call arguments); the image-to-video rows also carry the faults they once had: a
# VAE of 4 latent channels, and a last frame's image.
FAMILIES = {
    "wan": (tiny_wan_pipeline, wan_call_kwargs),
    "hunyuan": (tiny_hunyuan_pipeline, hunyuan_call_kwargs),
    "qwen": (tiny_qwen_pipeline, qwen_call_kwargs),
    "wan_i2v": (tiny_wan_i2v_pipeline, wan_i2v_call_kwargs),
    "wan_i2v_z4": (partial(tiny_wan_i2v_pipeline, z_dim=4), wan_i2v_call_kwargs),
    "wan_i2v_last": (tiny_wan_i2v_pipeline, partial(wan_i2v_call_kwargs, last_image=True)),
}
# Scale factors of the 6 steps with the algorithms' defaults.
STAGES = {
    "progressive_resolution": [0.5, 0.5, 1.0, 1.0, 1.0, 1.0],
    "bottleneck": [1.0, 0.4, 0.4, 0.4, 1.0, 1.0],
}
# Transformer grid of a 64-pixel run per scale: latent cells per side (video), tokens (Qwen-Image).
VIDEO_SIDE = {0.5: 4, 0.4: 2, 1.0: 8}
QWEN_TOKENS = {0.5: 4, 0.4: 1, 1.0: 16}


def grid(family, call):
    """The grid the transformer ran on: (frames, rows, columns) of a video latent, tokens of Qwen-Image."""
    hidden = call["hidden_states"]
    return hidden.shape[1] if family == "qwen" else tuple(hidden.shape[2:])


def expected_grid(family, scale):
    return QWEN_TOKENS[scale] if family == "qwen" else (3, VIDEO_SIDE[scale], VIDEO_SIDE[scale])


def spy_on_transformer(pipe):
    """Keeps the keywords of every transformer call that computes. Installed before any helper, so it
    sees what the resampler (and a cache driver) hand on."""
    calls = []
    forward = pipe.transformer.forward

    def spy(*args, **kwargs):
        calls.append(dict(kwargs))
        return forward(*args, **kwargs)

    pipe.transformer.forward = spy
    return calls


def run(pipe, call_kwargs, steps=STEPS, seed=0, **overrides):
    return pipe.__call__(**dict(call_kwargs(steps, seed=seed), **overrides))[0]


def resample(pipe, resampler, entry):
    """Apply `resampler` with its defaults through `smash`, or build it directly; returns what undoes it."""
    if entry == "smash":
        config = SmashConfig()
        config["resampler"] = resampler
        return smash(pipe, config).destroy
    if resampler == "progressive_resolution":
        schedule = get_progressive_resolution_schedule(scale_factor=0.5, fraction=0.4, stages=2)
    else:
        schedule = get_bottleneck_sampling_schedule(scale_factor=0.4, fraction=0.5)
    helper = Resampler(pipe, schedule, get_pipeline_adapter(pipe))
    helper.enable()
    return helper.disable


# Every family through both entries with both algorithms; the image-to-video variants once, with the
# algorithm that changes resolution twice.
RUNS = [(family, resampler, entry) for family in ("wan", "hunyuan", "qwen", "wan_i2v") for resampler in STAGES
        for entry in ("smash", "direct")]
RUNS += [("wan_i2v_z4", "bottleneck", "direct"), ("wan_i2v_last", "bottleneck", "direct")]


@pytest.mark.parametrize("family, resampler, entry", RUNS)
def test_resampled_run(family, resampler, entry):
    build, call_kwargs = FAMILIES[family]
    pipe = build()
    calls = spy_on_transformer(pipe)
    plain = run(pipe, call_kwargs)
    plain_input = calls[0]["hidden_states"]
    calls.clear()

    undo = resample(pipe, resampler, entry)
    out = run(pipe, call_kwargs)
    assert out.shape == plain.shape and torch.isfinite(out).all()
    scales = STAGES[resampler]
    assert [grid(family, call) for call in calls] == [expected_grid(family, s) for s in scales]

    if family == "qwen":
        for call in calls:
            ((frames, rows, columns),) = call["img_shapes"]
            assert frames == 1 and rows * columns == call["hidden_states"].shape[1]
    if family.startswith("wan_i2v"):
        # Behind the noisy latent's z_dim channels: the image condition, at full resolution the very
        # one the plain run builds (with the last frame's image when the call has one).
        z = pipe.vae.config.z_dim
        full = [call for call, s in zip(calls, scales) if s == 1.0]
        assert all(torch.equal(call["hidden_states"][:, z:], plain_input[:, z:]) for call in full)

    assert torch.equal(run(pipe, call_kwargs), out)  # same seed, same output
    assert not torch.equal(run(pipe, call_kwargs, seed=1), out)
    undo()
    assert torch.equal(run(pipe, call_kwargs), plain)  # the scheduler keeps no stage's shift


def test_guided_calls_of_a_step_get_the_same_rewrite():
    pipe = tiny_wan_pipeline()
    calls = spy_on_transformer(pipe)
    resample(pipe, "progressive_resolution", "direct")
    guided = partial(wan_call_kwargs, guidance_scale=2.0)  # conditional, then unconditional call
    out = run(pipe, guided)
    assert [grid("wan", call) for call in calls] == [
        expected_grid("wan", s) for s in STAGES["progressive_resolution"] for _ in "cu"
    ]
    for cond, uncond in zip(calls[::2], calls[1::2]):
        assert torch.equal(cond["hidden_states"], uncond["hidden_states"])
        assert torch.equal(cond["timestep"], uncond["timestep"])
    assert not torch.equal(cond["encoder_hidden_states"], uncond["encoder_hidden_states"])
    assert torch.equal(run(pipe, guided), out)


@pytest.mark.parametrize("family", ["wan", "wan_i2v"])
def test_frame_counts_that_are_multiples_of_four(family):
    # Wan makes 4 * (8 // 4) + 1 = 9 frames of 8: three latent frames at every stage.
    build, call_kwargs = FAMILIES[family]
    pipe = build()
    plain = run(pipe, call_kwargs, num_frames=8)
    calls = spy_on_transformer(pipe)
    resample(pipe, "progressive_resolution", "direct")
    out = run(pipe, call_kwargs, num_frames=8)
    assert out.shape == plain.shape and plain.shape[2:] == (3, 8, 8)
    assert {call["hidden_states"].shape[2] for call in calls} == {3}


@pytest.mark.parametrize("resampler", list(STAGES))
@pytest.mark.parametrize("family", ["wan", "hunyuan", "wan_i2v", "qwen"])
def test_on_periodic_caching(family, resampler):
    build, call_kwargs = FAMILIES[family]
    steps = 8
    pipe = build()
    originals = (pipe.__call__, pipe.scheduler.step)
    calls = spy_on_transformer(pipe)
    config = SmashConfig()
    config["cacher"] = "periodic"
    config["resampler"] = resampler
    smashed = smash(pipe, config)
    out = smashed(**call_kwargs(steps))[0]
    assert torch.isfinite(out).all()

    computed = pipe.step_driver.schedule.schedule
    stages = pipe.resampling_helper.stage_schedule
    scales = [stages[i] for i in range(steps)]
    changes = [i for i in range(steps - 1) if scales[i] != scales[i + 1]]
    assert len(changes) == (1 if resampler == "progressive_resolution" else 2)
    assert all(computed[i + 1] == 1 for i in changes)  # the first step of every new stage is computed
    assert len(calls) == sum(computed) < steps
    assert [grid(family, call) for call in calls] == [
        expected_grid(family, s) for s, c in zip(scales, computed) if c
    ]

    smashed.destroy()
    assert (pipe.__call__, pipe.scheduler.step) == originals
    calls.clear()
    pipe.__call__(**call_kwargs(steps))
    assert len(calls) == steps and {grid(family, call) for call in calls} == {expected_grid(family, 1.0)}


@pytest.mark.parametrize(
    "family, batch, what",
    [("wan", dict(batch_size=2), "video"), ("wan", dict(num_videos_per_prompt=3), "video"),
     ("hunyuan", dict(batch_size=2), "video"), ("wan_i2v", dict(num_videos_per_prompt=2), "video"),
     ("qwen", dict(batch_size=2), "image")],
)
def test_calls_that_make_several_outputs_are_refused(family, batch, what):
    build, call_kwargs = FAMILIES[family]
    pipe = build()
    resample(pipe, "progressive_resolution", "direct")
    per_prompt = batch.pop("num_videos_per_prompt", 1)
    call = call_kwargs(STEPS, **batch)
    if per_prompt > 1:
        call["num_videos_per_prompt"] = per_prompt
    n = batch.get("batch_size", 1) * per_prompt
    with pytest.raises(ValueError, match=f"^Resampling makes one {what} per pipeline call; this call makes {n}.$"):
        pipe.__call__(**call)
    assert run(pipe, call_kwargs).shape[0] == 1  # the next call of one output runs as usual


@pytest.mark.parametrize(
    "family, change, refusal",
    [
        ("wan", lambda pipe: setattr(pipe, "scheduler", UniPCMultistepScheduler()), "UniPCMultistepScheduler"),
        ("hunyuan", lambda pipe: setattr(pipe, "scheduler", UniPCMultistepScheduler()), "UniPCMultistepScheduler"),
        ("wan", lambda pipe: setattr(pipe, "transformer_2", pipe.transformer), "transformer_2"),
        ("wan_i2v", lambda pipe: pipe.register_to_config(expand_timesteps=True), "expand_timesteps"),
    ],
)
def test_unsupported_set_ups_change_nothing(family, change, refusal):
    pipe = FAMILIES[family][0]()
    change(pipe)
    forward = pipe.transformer.forward
    with pytest.raises(ValueError, match=refusal):
        resample(pipe, "bottleneck", "direct")
    # The host's model check refuses other schedulers before anything is applied.
    expected = "does not support" if isinstance(pipe.scheduler, UniPCMultistepScheduler) else refusal
    with pytest.raises(ValueError, match=expected):
        resample(pipe, "bottleneck", "smash")
    assert not hasattr(pipe, "resampling_helper") and pipe.transformer.forward == forward


def own_attributes(pipe):
    return {name: set(vars(obj)) for name, obj in
            (("pipe", pipe), ("transformer", pipe.transformer), ("scheduler", pipe.scheduler))}


@pytest.mark.parametrize("family", ["wan", "hunyuan", "wan_i2v", "qwen"])
def test_copies_of_a_resampled_pipeline_and_the_undo(family):
    build, call_kwargs = FAMILIES[family]
    pipe = build()
    plain = run(pipe, call_kwargs)
    before = own_attributes(pipe)
    resample(pipe, "bottleneck", "smash")
    out = run(pipe, call_kwargs)
    for clone in (copy.deepcopy, lambda p: pickle.loads(pickle.dumps(p))):
        copied = clone(pipe)
        adapter = copied.resampling_helper.pipeline_adapter
        assert adapter is not pipe.resampling_helper.pipeline_adapter
        assert adapter.pipe is copied and adapter.scheduler is copied.scheduler
        assert torch.equal(run(copied, call_kwargs), out)
    assert torch.equal(run(pipe, call_kwargs), out)
    unsmash(pipe)
    assert own_attributes(pipe) == before and torch.equal(run(pipe, call_kwargs), plain)
