"""Resampled pipelines called as `pipe(...)`, which bypasses the instance's `__call__`, for every family:
the run is found where the pipeline prepares its latents and gives what the smashed model gives, alone
and on top of periodic caching; families that need more of the call than that are refused with a clear
error. And stages too small for the run's size are refused before the denoiser runs or anything is drawn,
whichever way the pipeline is called."""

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
from veltix.smash import smash


def kontext_edit(steps, height=64, width=64, image_height=64, image_width=64):
    return dict(kontext_call(steps, height=height, width=width), image=reference_image(image_height, image_width))


# family: (pipeline builder, call arguments for a step count)
FAMILIES = {
    "flux": (image_flux_pipeline, image_flux_call),
    "kontext": (kontext_pipeline, kontext_call),
    "kontext_edit": (kontext_pipeline, kontext_edit),
    "hidream": (hidream_pipeline, hidream_call),
    "wan": (tiny_wan_pipeline, wan_call_kwargs),
    "hunyuan": (tiny_hunyuan_pipeline, hunyuan_call_kwargs),
    "qwen": (tiny_qwen_pipeline, qwen_call_kwargs),
    "wan_i2v": (tiny_wan_i2v_pipeline, wan_i2v_call_kwargs),
}
SERVED = ["flux", "kontext", "hidream", "wan", "hunyuan", "qwen"]


def smashed_pipeline(build, resampler="progressive_resolution", cacher=None, **settings):
    pipe = build()
    computed = []  # transformer calls that really compute: the spy sits under every helper
    forward = pipe.transformer.forward
    pipe.transformer.forward = lambda *args, **kwargs: computed.append(1) or forward(*args, **kwargs)
    config = SmashConfig()
    config["resampler"] = resampler
    if cacher:
        config["cacher"] = cacher
    for name, value in settings.items():
        config[f"{resampler}_{name}"] = value
    return pipe, smash(pipe, config), computed


# Alone, and on top of caching with the algorithm that changes resolution twice mid-run.
@pytest.mark.parametrize("resampler, cacher", [("progressive_resolution", None), ("bottleneck", "periodic")])
@pytest.mark.parametrize("family", SERVED)
def test_a_direct_call_runs_as_the_smashed_model(family, resampler, cacher):
    build, call = FAMILIES[family]
    pipe, smashed, computed = smashed_pipeline(build, resampler, cacher)
    reference = smashed(**call(8))[0]
    reference_computed = len(computed)
    assert reference_computed < 8 if cacher else reference_computed >= 8
    smashed(**call(4))  # a run of another length in between
    for _ in range(2):  # and a direct run after a direct run
        computed.clear()
        assert torch.equal(pipe(**call(8))[0], reference)
        assert len(computed) == reference_computed


@pytest.mark.parametrize(
    "family, needed", [("kontext_edit", "the call's reference image"), ("wan_i2v", "the call's input image")]
)
def test_direct_calls_that_need_the_calls_own_arguments_are_refused(family, needed):
    build, call = FAMILIES[family]
    pipe, smashed, computed = smashed_pipeline(build)
    reference = smashed(**call(6))[0]
    kwargs = call(6)
    state = kwargs["generator"].get_state()
    computed.clear()
    with pytest.raises(ValueError) as error:
        pipe(**kwargs)
    assert str(error.value) == (
        f"Resampling needs {needed}, which only the pipeline's call entry sees, and a run entered as `pipe(...)` "
        "does not pass through it (Python looks `__call__` up on the class). Call the smashed model, or "
        "`pipe.__call__(...)`, instead."
    )
    assert torch.equal(kwargs["generator"].get_state(), state) and not computed
    assert torch.equal(smashed(**call(6))[0], reference)


# (family, call arguments, scale factor, what the message says of the stage)
SMALL_STAGES = [
    ("flux", {}, 0.2, "image (64 x 64 pixels) would be 0 x 0 tokens"),
    ("kontext", {}, 0.2, "image (64 x 64 pixels) would be 0 x 0 tokens"),
    # The target keeps one token at 0.4 (25 pixels), the reference loses its rows (12 pixels).
    ("kontext_edit", dict(image_height=32), 0.4, "reference image (32 x 64 pixels) would be 0 x 1 tokens"),
    ("hidream", {}, 0.2, "image (64 x 64 pixels) would be 0 x 0 latent cells"),
    # The size the pipeline makes (its preferred area), not the one asked for.
    ("hidream", dict(height=32, width=32), 0.2, "image (64 x 64 pixels) would be 0 x 0 latent cells"),
    ("qwen", dict(height=32), 0.4, "image (32 x 64 pixels) would be 0 x 1 tokens"),
    ("wan", {}, 0.2, "video (64 x 64 pixels) would be 3 x 0 x 0 latent cells (frames x height x width)"),
    ("hunyuan", {}, 0.2, "video (64 x 64 pixels) would be 3 x 0 x 0 latent cells (frames x height x width)"),
    ("wan_i2v", {}, 0.2, "video (64 x 64 pixels) would be 3 x 0 x 0 latent cells (frames x height x width)"),
]


@pytest.mark.parametrize("family, size, scale_factor, stage", SMALL_STAGES)
def test_a_stage_too_small_for_the_run_is_refused_before_anything_runs(family, size, scale_factor, stage):
    build, call = FAMILIES[family]
    pipe, smashed, computed = smashed_pipeline(build, scale_factor=scale_factor)
    kind = stage.split(" (")[0]
    message = (
        f"Resampling cannot run the stage at scale {scale_factor}: the {stage} there. Use a larger {kind} or a "
        "higher scale factor."
    )
    entries = [smashed] if family in ("kontext_edit", "wan_i2v") else [smashed, pipe]
    for entry in entries:
        kwargs = call(6, **size)
        state = kwargs["generator"].get_state()
        with pytest.raises(ValueError) as error:
            entry(**kwargs)
        assert str(error.value) == message
        assert torch.equal(kwargs["generator"].get_state(), state) and not computed


@pytest.mark.parametrize("direct", [False, True])
def test_after_a_refused_run_the_next_one_runs_as_usual(direct):
    reference = smashed_pipeline(image_flux_pipeline, scale_factor=0.25)[1](**image_flux_call(6))[0]
    pipe, smashed, _ = smashed_pipeline(image_flux_pipeline, scale_factor=0.25)
    entry = pipe if direct else smashed
    small = dict(image_flux_call(6, side=32), generator=None)  # 8 pixels at 0.25; 64 pixels keep one token
    state = torch.random.get_rng_state()
    with pytest.raises(ValueError, match="would be 0 x 0 tokens"):
        entry(**small)
    assert torch.equal(torch.random.get_rng_state(), state)  # without a generator: torch's own
    assert torch.equal(entry(**image_flux_call(6))[0], reference)
