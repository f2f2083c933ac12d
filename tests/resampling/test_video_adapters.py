"""The Wan text-to-video, HunyuanVideo, Wan image-to-video and Qwen-Image resampling adapters, one
operation at a time on the tiny pipelines: stage sizes, re-timing, the transformer's keywords, resizing,
the image-to-video condition and padding, and what each refuses."""
import math
from types import SimpleNamespace

import pytest
import torch
from diffusers import FlowMatchEulerDiscreteScheduler, UniPCMultistepScheduler
from fixtures.video_pipelines import (
    still_image,
    tiny_hunyuan_pipeline,
    tiny_qwen_pipeline,
    tiny_wan_i2v_pipeline,
    tiny_wan_pipeline,
)

from veltix.algorithms.resampling.pipeline_adapter import get_pipeline_adapter
from veltix.algorithms.resampling.pipeline_adapter import wan_image_to_video
from veltix.algorithms.resampling.pipeline_adapter.token_grid_adapter import QwenHelper
from veltix.algorithms.resampling.pipeline_adapter.video_dit_adapter import HunyuanHelper
from veltix.algorithms.resampling.pipeline_adapter.wan import WanHelper
from veltix.algorithms.resampling.pipeline_adapter.wan_image_to_video import WanI2VHelper

BUILDERS = {"wan": tiny_wan_pipeline, "hunyuan": tiny_hunyuan_pipeline, "wan_i2v": tiny_wan_i2v_pipeline,
            "qwen": tiny_qwen_pipeline}
VIDEO = ["wan", "hunyuan", "wan_i2v"]


def adapter_for(family, sampling_mode="default", *, steps=6, **geometry):
    """The factory's adapter for a fresh tiny pipeline of `family`, reset for a run of `geometry`."""
    pipe = BUILDERS[family]()
    adapter = get_pipeline_adapter(pipe, sampling_mode=sampling_mode)
    adapter.kept_pipe = pipe  # an adapter refers to its pipeline weakly: keep the pipeline alive beside it
    call = dict(height=64, width=64, num_inference_steps=steps)
    if family != "qwen":
        call["num_frames"] = 9
    if family == "wan_i2v":
        call["image"] = still_image()
    adapter.reset(**dict(call, **geometry))
    return adapter


def test_the_factory_builds_each_family():
    expected = {"wan": (WanHelper, 8.0, "trilinear"), "hunyuan": (HunyuanHelper, 8.0, "trilinear"),
                "wan_i2v": (WanI2VHelper, 8.0, "trilinear"), "qwen": (QwenHelper, 16.0, "bilinear")}
    for family, (cls, factor, mode) in expected.items():
        adapter = adapter_for(family)
        assert type(adapter) is cls
        assert (adapter.spatial_scaling_factor, adapter.temporal_scaling_factor) == (factor, 4.0)
        assert adapter.sampling_mode == mode and adapter.scheduler is adapter.pipe.scheduler
    assert adapter_for("wan").shift == 3.0 and adapter_for("hunyuan").shift == 7.0


# ----------------------------------------------------------------------------------------------
# Stage sizes


@pytest.mark.parametrize(
    "family, h, w, f, s, latent, video",
    [
        ("wan", 480, 832, 81, 0.5, (21, 30, 52), (81, 240, 416)),
        ("wan", 480, 832, 81, 1.0, (21, 60, 104), (81, 480, 832)),
        ("wan", 720, 1280, 81, 0.5, (21, 44, 80), (81, 352, 640)),  # 360 pixels floored to 352
        ("wan", 1440, 1440, 81, 0.7, (21, 124, 124), (81, 992, 992)),  # 1440 * 0.7 lies just below 1008
        ("wan", 480, 832, 82, 1.0, (21, 60, 104), (81, 480, 832)),
        ("wan", 480, 832, 83, 1.0, (21, 60, 104), (81, 480, 832)),
        ("wan", 480, 832, 1, 1.0, (1, 60, 104), (1, 480, 832)),
        # Multiples of 4: the pipeline makes 4 * (f // 4) + 1 frames, so f // 4 + 1 latent frames.
        ("wan", 480, 832, 80, 1.0, (21, 60, 104), (81, 480, 832)),
        ("wan", 64, 64, 8, 0.5, (3, 4, 4), (9, 32, 32)),
        ("wan_i2v", 480, 832, 81, 0.4, (21, 24, 40), (81, 192, 320)),
        ("wan_i2v", 480, 832, 81, 0.25, (21, 14, 26), (81, 112, 208)),
        ("wan_i2v", 720, 1280, 81, 0.5, (21, 44, 80), (81, 352, 640)),
        ("wan_i2v", 64, 64, 8, 1.0, (3, 8, 8), (9, 64, 64)),
        ("hunyuan", 720, 1280, 129, 0.5, (33, 44, 80), (129, 352, 640)),
        ("hunyuan", 720, 1280, 129, 1.0, (33, 90, 160), (129, 720, 1280)),
        ("hunyuan", 720, 1280, 132, 1.0, (33, 90, 160), (129, 720, 1280)),
        ("hunyuan", 720, 1280, 133, 1.0, (34, 90, 160), (133, 720, 1280)),
        ("hunyuan", 1440, 1440, 129, 0.7, (33, 124, 124), (129, 992, 992)),
        # HunyuanVideo does not round the frame count: 8 frames make 2 latent frames there too.
        ("hunyuan", 64, 64, 8, 1.0, (2, 8, 8), (5, 64, 64)),
    ],
)
def test_video_grids(family, h, w, f, s, latent, video):
    adapter = adapter_for(family, height=h, width=w, num_frames=f)
    got = adapter._get_latent_shape(s), adapter._get_video_shape(s)
    assert got == (latent, video)
    assert all(type(n) is int for shape in got for n in shape)


@pytest.mark.parametrize(
    "h, s, rows, pixels",
    [(1024, 0.5, 32, 512), (1024, 1.0, 64, 1024), (1000, 0.5, 31, 496), (1000, 1.0, 62, 992),
     (1440, 0.7, 62, 992)],  # 1440 * 0.7 is 1007.9999999999999
)
def test_qwen_grids(h, s, rows, pixels):
    adapter = adapter_for("qwen", height=h, width=1024)
    assert adapter._get_latent_shape(s) == (rows, int(1024 * s) // 16)
    assert adapter._get_image_shape(s) == (pixels, int(1024 * s) // 16 * 16)


def test_sizes_need_the_run_geometry():
    adapter = get_pipeline_adapter(tiny_wan_pipeline())  # never reset: h, w, f are None
    with pytest.raises(TypeError, match="must be float, not NoneType"):
        adapter._get_latent_shape(0.5)
    with pytest.raises(TypeError):
        adapter_for("wan")._get_latent_shape("0.5")


# ----------------------------------------------------------------------------------------------
# Re-timing


def shifted_timesteps(configured, shift, steps):
    """The timesteps a scheduler configured with `configured` makes after `set_shift(shift)`."""
    scheduler = FlowMatchEulerDiscreteScheduler(shift=configured)
    scheduler.set_shift(shift)
    scheduler.set_timesteps(steps)
    return scheduler.timesteps


@pytest.mark.parametrize("family", VIDEO)
def test_video_shift_rises_by_two_at_full_resolution(family):
    adapter = adapter_for(family, steps=5)
    scheduler, shift = adapter.scheduler, adapter.shift
    set_shift = scheduler.set_shift
    shifts = []
    scheduler.set_shift = lambda value: shifts.append(value) or set_shift(value)
    for scale, expected in [(0.99, shift), (1.0, shift + 2), (1.0, shift + 2), (0.5, shift), (1.5, shift + 2),
                            (math.nan, shift + 2)]:
        shifts.clear()
        adapter.change_scheduler_timesteps(scale)
        assert torch.equal(adapter.timesteps, shifted_timesteps(shift, expected, 5))
        # The stage's shift makes the timesteps; the scheduler's own setting is put back after.
        assert shifts == [expected, shift] and scheduler.shift == shift
    assert adapter.shift == shift  # read once, never accumulated

    scheduler.set_shift(1.5)  # a setting of the caller's own, made after the adapter was built
    adapter.change_scheduler_timesteps(1.0)
    assert torch.equal(adapter.timesteps, shifted_timesteps(shift, shift + 2, 5)) and scheduler.shift == 1.5


def recorded_set_timesteps(adapter):
    calls = []
    original = adapter.scheduler.set_timesteps
    adapter.scheduler.set_timesteps = lambda *args, **kwargs: calls.append((args, kwargs)) or original(*args, **kwargs)
    return calls


@pytest.mark.parametrize("steps, sigmas", [(4, [1.0, 0.75, 0.5, 0.25]), (1, [1.0])])
def test_qwen_retiming_shifts_by_token_count(steps, sigmas):
    adapter = adapter_for("qwen", steps=steps, height=1024, width=1024)
    calls = recorded_set_timesteps(adapter)
    adapter.change_scheduler_timesteps(0.5)
    ((args, kwargs),) = calls
    assert args == (steps,) and kwargs["device"] == adapter.pipe._execution_device
    assert kwargs["sigmas"].tolist() == pytest.approx(sigmas)
    assert kwargs["mu"] == adapter._calculate_shift(32 * 32)


def test_qwen_shift_line():
    adapter = adapter_for("qwen")
    adapter.scheduler = SimpleNamespace(config={})  # every key falls back to its default
    assert [adapter._calculate_shift(n) for n in (256, 1024, 4096, 16)] == pytest.approx([0.5, 0.63, 1.15, 0.459375])
    for n in (10**20, 2**80):  # exact at any length, as Python computes the line
        assert adapter._calculate_shift(n) == 0.5 + (1.15 - 0.5) / (4096 - 256) * (n - 256)
    adapter.scheduler = SimpleNamespace(config={"base_image_seq_len": 512, "max_image_seq_len": 512})
    with pytest.raises(ZeroDivisionError):
        adapter._calculate_shift(1024)


def test_qwen_leaves_other_schedulers_alone():
    adapter = adapter_for("qwen")
    unipc = adapter.scheduler = UniPCMultistepScheduler()  # kept here: an adapter refers to it weakly
    calls = recorded_set_timesteps(adapter)
    adapter.change_scheduler_timesteps(0.5)
    assert calls == [] and adapter.scheduler is unipc


# ----------------------------------------------------------------------------------------------
# The transformer's keywords


@pytest.mark.parametrize("family", ["wan", "hunyuan"])
def test_video_keywords(family):
    adapter = adapter_for(family)
    pipe = adapter.pipe
    pipe.transformer.to(torch.bfloat16)
    full = torch.zeros(1, pipe.transformer.config.in_channels, 3, 8, 8, dtype=torch.bfloat16)
    adapter.generate_first_latent(0.5, torch.Generator().manual_seed(0), {"hidden_states": full})
    adapter.change_scheduler_timesteps(0.5)
    # Wan draws its first latent in float32 and casts it for the transformer at step 0 only;
    # HunyuanVideo draws it in the dtype of the transformer's input.
    first = adapter.latent
    assert first.shape == (1, full.shape[1], 3, 4, 4)
    assert first.dtype == (torch.float32 if family == "wan" else torch.bfloat16)

    kwargs = {"hidden_states": full, "timestep": "the pipeline's", "encoder_hidden_states": "text"}
    assert adapter.overwrite_kwargs(0, 0.5, kwargs) is kwargs
    assert torch.equal(kwargs["hidden_states"], first.to(torch.bfloat16)) and adapter.latent is first
    assert kwargs["timestep"].dtype == torch.bfloat16 and kwargs["timestep"].shape == (1,)

    running = torch.randn(2, full.shape[1], 3, 4, 4, dtype=torch.float16)
    kwargs = {"hidden_states": running, "timestep": None, "encoder_hidden_states": "text"}
    adapter.overwrite_kwargs(1, 0.5, kwargs)
    assert kwargs["hidden_states"] is running and kwargs["encoder_hidden_states"] == "text"
    assert kwargs["timestep"].dtype == torch.float16
    assert kwargs["timestep"].tolist() == [adapter.timesteps[1].half().item()] * 2  # not divided by 1000

    adapter.scheduler = SimpleNamespace(timesteps=None)
    kwargs = {"hidden_states": running, "timestep": "kept"}
    assert adapter.overwrite_kwargs(1, 0.5, kwargs)["timestep"] == "kept"
    kwargs = {"timestep": "kept"}
    with pytest.raises(KeyError, match="hidden_states"):
        adapter.overwrite_kwargs(1, 0.5, kwargs)
    assert kwargs == {"timestep": "kept"}
    for step, given in [("1", {}), (True, {}), (1, [("hidden_states", running)])]:
        with pytest.raises(TypeError):
            adapter.overwrite_kwargs(step, 0.5, given)


def test_hunyuan_first_latent_needs_the_transformer_input():
    adapter = adapter_for("hunyuan")
    with pytest.raises(KeyError, match="hidden_states"):
        adapter.generate_first_latent(0.5, None, {})
    assert adapter.latent is None


def test_qwen_keywords():
    adapter = adapter_for("qwen", height=64, width=96)
    embeds = torch.zeros(1, 8, 16, dtype=torch.bfloat16)
    adapter.generate_first_latent(0.5, torch.Generator().manual_seed(0), {"encoder_hidden_states": embeds})
    adapter.change_scheduler_timesteps(0.5)
    first = adapter.latent
    assert first.shape == (1, 2 * 3, 16) and first.dtype == torch.bfloat16  # 32 x 48 pixels: 2 x 3 tokens

    incoming = torch.zeros(2, 24, 16, dtype=torch.float16)  # the pipeline's full-size latent
    kwargs = {"hidden_states": incoming, "encoder_hidden_states": embeds}
    assert adapter.overwrite_kwargs(0, 0.5, kwargs) is kwargs
    assert kwargs["hidden_states"] is first and kwargs["img_shapes"] == [(1, 2, 3)]
    # Length and dtype of the timestep follow the tensor that was replaced.
    assert kwargs["timestep"].dtype == torch.float16 and kwargs["timestep"].shape == (2,)
    assert kwargs["timestep"][0].item() == (adapter.timesteps[0].half() / 1000).item()

    kwargs = {"hidden_states": incoming, "encoder_hidden_states": embeds}
    adapter.overwrite_kwargs(3, 1.0, kwargs)
    assert kwargs["hidden_states"] is incoming and kwargs["img_shapes"] == [(1, 4, 6)]
    assert kwargs["timestep"][1].item() == (adapter.timesteps[3].half() / 1000).item()

    with pytest.raises(KeyError, match="encoder_hidden_states"):
        adapter_for("qwen").generate_first_latent(0.5, None, {})


# ----------------------------------------------------------------------------------------------
# Resizing


@pytest.mark.parametrize("family", VIDEO)
def test_video_scale_keeps_the_frame_count(family):
    adapter = adapter_for(family, height=480, width=832, num_frames=81)
    latent = torch.randn(1, 2, 21, 30, 52, dtype=torch.float64)
    out = adapter.scale(latent, 0.123, 1.0)  # the current scale makes no difference
    assert out.shape == (1, 2, 21, 60, 104) and out.dtype == torch.float64
    assert torch.equal(out, adapter.scale(latent, 0.5, 1.0))


@pytest.mark.parametrize("mode, align_corners", [("trilinear", [False]), ("area", []), ("nearest", [])])
def test_image_to_video_scale_aligns_no_corners(mode, align_corners, monkeypatch):
    seen = []
    real = torch.nn.functional.interpolate
    monkeypatch.setattr(wan_image_to_video, "interpolate", lambda x, **kw: seen.append(kw) or real(x, **kw))
    adapter = adapter_for("wan_i2v", mode)
    out = adapter.scale(torch.randn(1, 16, 3, 4, 4), 0.5, 1.0)
    assert out.shape == (1, 16, 3, 8, 8)
    (kwargs,) = seen
    assert kwargs["mode"] == mode and kwargs["size"] == (3, 8, 8)
    assert [kwargs[k] for k in kwargs if k == "align_corners"] == align_corners


def test_qwen_scale_goes_through_the_pipeline_packing():
    adapter = adapter_for("qwen", "nearest", height=1024, width=1024)
    packed = torch.randn(2, 1024, 16)
    up = adapter.scale(packed, 0.5, 1.0)
    assert up.shape == (2, 4096, 16) and adapter.scale(up, 1.0, 0.5).shape == (2, 1024, 16)
    # Nearest-neighbour doubling then halving gives back every token where it was.
    assert torch.equal(adapter.scale(up, 1.0, 0.5), packed)
    # Unpacking and packing are inverse: at the same size every token stays where it was.
    assert torch.equal(adapter.scale(packed, 0.5, 0.5), packed)


# ----------------------------------------------------------------------------------------------
# Wan image-to-video: images, condition, padding


def test_image_to_video_reset_takes_the_images():
    adapter = adapter_for("wan_i2v")
    first, other, last = still_image(1), still_image(2), still_image(3)
    adapter.reset(first, height=64)
    assert (adapter.image, adapter.last_image, adapter.h) == (first, None, 64)
    adapter.reset(image=other, last_image=last)
    assert (adapter.image, adapter.last_image) == (other, last)
    adapter.reset(first, image=other)  # a positional image wins
    assert adapter.image is first
    # `last_image` given by position: the 16th argument of the pipeline's call.
    adapter.reset(first, *[None] * 14, last)
    assert adapter.last_image is last
    adapter.latent = torch.zeros(1)
    with pytest.raises(ValueError, match="^No image provided$"):
        adapter.reset(height=32, num_inference_steps=3)
    assert (adapter.image, adapter.h, adapter.num_steps, adapter.latent) == (first, 32, 3, None)


@pytest.mark.parametrize("z_dim", [16, 4])
def test_image_to_video_condition_follows_the_stage(z_dim):
    pipe = tiny_wan_i2v_pipeline(z_dim=z_dim)  # kept here: an adapter refers to its pipeline weakly
    adapter = get_pipeline_adapter(pipe)
    adapter.reset(image=still_image(), height=64, width=64, num_frames=9, num_inference_steps=6)
    adapter.generate_first_latent(0.5, torch.Generator().manual_seed(0), {})
    adapter.change_scheduler_timesteps(0.5)
    assert adapter.latent.shape == (1, z_dim, 3, 4, 4) and adapter.latent.dtype == torch.float32
    assert adapter.condition.shape == (1, z_dim + 4, 3, 4, 4)  # 4 mask channels, then the encoded image

    kwargs = adapter.overwrite_kwargs(0, 0.5, {"hidden_states": "ignored"})
    assert torch.equal(kwargs["hidden_states"], torch.cat([adapter.latent, adapter.condition], 1))
    assert kwargs["timestep"].dtype == torch.float32

    full = torch.randn(1, 2 * z_dim + 4, 3, 8, 8, dtype=torch.float64)
    kwargs = adapter.overwrite_kwargs(5, 0.5, {"hidden_states": full})
    assert torch.equal(kwargs["hidden_states"][:, :z_dim], full[:, :z_dim, :, :4, :4].float())
    assert torch.equal(kwargs["hidden_states"][:, z_dim:], adapter.condition)
    assert kwargs["timestep"].dtype == torch.float64  # the incoming latent's

    condition = adapter.condition
    noise = adapter.generate_noise(torch.zeros(1, z_dim, 3, 8, 8), 1.0)
    assert noise.shape == (1, z_dim, 3, 8, 8) and adapter.condition.shape == (1, z_dim + 4, 3, 8, 8)
    again = adapter.generate_noise(torch.zeros(1, z_dim, 3, 8, 8), 1.0)
    assert torch.equal(noise, again) and adapter.condition is not condition


def test_image_to_video_pads_to_the_full_grid():
    adapter = adapter_for("wan_i2v", height=480, width=832, num_frames=81)
    v = torch.randn(1, 16, 21, 30, 52)
    x = torch.randn(1, 16, 21, 30, 52, dtype=torch.float64)
    t = torch.tensor(500.0)
    vp, tp, xp = adapter.pad_scheduler_args(0.5, (v, t, x))
    assert vp.shape == xp.shape == (1, 16, 21, 60, 104) and tp is t
    assert (vp.dtype, xp.dtype) == (torch.float32, torch.float64)
    outside = torch.ones_like(vp, dtype=torch.bool)
    outside[:, :, :, :30, :52] = False
    assert not vp[outside].any() and not xp[outside].any()
    vu, tu, xu = adapter.unpad_scheduler_args(0.5, (vp, tp, xp))
    assert torch.equal(vu, v) and torch.equal(xu, x) and tu is t
    assert vu.data_ptr() == vp.data_ptr()  # a view, not a copy
    with pytest.raises(ValueError, match="not enough values to unpack"):
        adapter.pad_scheduler_args(0.5, (v, t))


# ----------------------------------------------------------------------------------------------
# What the adapters refuse


class ShiftWithoutSetter:
    config = {"shift": 3.0}
    timesteps = None


@pytest.mark.parametrize(
    "family, change, error, message",
    [
        ("wan", lambda pipe: setattr(pipe, "scheduler", UniPCMultistepScheduler()), ValueError,
         "^UniPCMultistepScheduler has no \"shift\" setting"),
        ("hunyuan", lambda pipe: setattr(pipe, "scheduler", UniPCMultistepScheduler()), ValueError,
         "^UniPCMultistepScheduler has no \"shift\" setting"),
        ("wan_i2v", lambda pipe: setattr(pipe, "scheduler", ShiftWithoutSetter()), ValueError,
         "^ShiftWithoutSetter has no `set_shift`"),
        ("wan", lambda pipe: setattr(pipe, "transformer_2", pipe.transformer), ValueError, "transformer_2"),
        ("wan_i2v", lambda pipe: setattr(pipe, "transformer_2", pipe.transformer), ValueError, "transformer_2"),
        ("wan_i2v", lambda pipe: pipe.register_to_config(expand_timesteps=True), ValueError, "expand_timesteps"),
        ("wan", lambda pipe: delattr(pipe, "vae_scale_factor_spatial"), AttributeError, "vae_scale_factor_spatial"),
    ],
    ids=["wan-unipc", "hunyuan-unipc", "no-set-shift", "wan-expert", "i2v-expert", "i2v-expand", "no-factor"],
)
def test_unsupported_set_ups_are_refused_at_construction(family, change, error, message):
    pipe = BUILDERS[family]()
    change(pipe)
    with pytest.raises(error, match=message):
        get_pipeline_adapter(pipe)


def test_qwen_builds_on_any_scheduler_and_modes_are_checked():
    pipe = tiny_qwen_pipeline()
    pipe.scheduler = UniPCMultistepScheduler()
    assert get_pipeline_adapter(pipe).scheduler is pipe.scheduler
    with pytest.raises(ValueError, match=r"^Invalid sampling mode: bilinear\. Available modes: \['trilinear'"):
        get_pipeline_adapter(tiny_wan_pipeline(), sampling_mode="bilinear")
    with pytest.raises(TypeError):
        WanHelper(tiny_wan_pipeline(), "trilinear", ("trilinear",))


@pytest.mark.parametrize(
    "family, what", [("wan", "video"), ("hunyuan", "video"), ("wan_i2v", "video"), ("qwen", "image")]
)
def test_batches_above_one_are_refused_before_drawing(family, what):
    adapter = adapter_for(family)
    latent = torch.zeros(3, 16, 3, 8, 8)
    with pytest.raises(ValueError, match=f"^Resampling makes one {what} per pipeline call; this call makes 3.$"):
        adapter.generate_first_latent(0.5, None, {"hidden_states": latent, "encoder_hidden_states": latent})
    assert adapter.latent is None
