"""The FLUX, FLUX Kontext and HiDream adapters operation by operation: stage sizes, the schedule shift
and re-timing, position ids, the denoiser's keywords, the Kontext reference and argument checks."""
import inspect

import numpy as np
import pytest
import torch
from diffusers import EulerDiscreteScheduler, FlowMatchEulerDiscreteScheduler, UniPCMultistepScheduler
from fixtures.image_pipelines import (
    hidream_pipeline,
    image_flux_pipeline,
    kontext_pipeline,
    reference_image,
)
from fixtures.pipelines import tiny_flux_pipeline

from veltix.algorithms.resampling.pipeline_adapter import get_pipeline_adapter
from veltix.algorithms.resampling.pipeline_adapter.flux import FluxHelper
from veltix.algorithms.resampling.pipeline_adapter.kontext_adapter import FluxKontextHelper
from veltix.algorithms.resampling.pipeline_adapter.pipeline_adapter import PipelineAdapter
from veltix.algorithms.resampling.pipeline_adapter.unpacked_latent_adapter import HiDreamHelper

BUILDERS = {"flux": image_flux_pipeline, "kontext": kontext_pipeline, "hidream": hidream_pipeline}
FAMILIES = pytest.mark.parametrize("family", list(BUILDERS))


def adapter_for(family, scheduler=None, **geometry):
    pipe = BUILDERS[family]()
    if scheduler is not None:
        pipe.scheduler = scheduler
    adapter = get_pipeline_adapter(pipe)
    adapter.kept_pipe = pipe  # an adapter refers to its pipeline weakly: keep the pipeline alive beside it
    if geometry:
        adapter.reset(**geometry)
    return adapter


def test_classes_and_construction():
    for family, cls, factor in [("flux", FluxHelper, 16.0), ("kontext", FluxKontextHelper, 16.0),
                                ("hidream", HiDreamHelper, 8.0)]:
        adapter = adapter_for(family)
        assert type(adapter) is cls and isinstance(adapter, PipelineAdapter)
        assert adapter.spatial_scaling_factor == factor and type(adapter.spatial_scaling_factor) is float
        assert adapter.temporal_scaling_factor == 4.0 and adapter.sampling_mode == "bilinear"
    # FLUX reads the pipeline's VAE factor: the landed tiny pipeline's VAE has two levels (factor 2).
    assert get_pipeline_adapter(tiny_flux_pipeline()).spatial_scaling_factor == 4.0

    kontext = adapter_for("kontext")
    for name in ("image_latent", "scaled_image_latent", "latent_model_input", "image_h", "image_w",
                 "image_latent_h", "image_latent_w", "latent_ids"):
        assert getattr(kontext, name) is None
    assert not hasattr(kontext, "image") and not hasattr(kontext, "text_to_image")  # made by the first reset
    kontext.reset(height=64)
    assert kontext.image is None and kontext.text_to_image is True
    assert adapter_for("hidream").latent_model_input is None


@pytest.mark.parametrize("cls", [FluxHelper, FluxKontextHelper, HiDreamHelper])
@pytest.mark.parametrize(
    "mode, modes, error",
    [(1, ["bilinear"], TypeError), ("bilinear", ("bilinear",), TypeError), ("trilinear", ["bilinear"], ValueError)],
)
def test_construction_refuses(cls, mode, modes, error):
    pipe = {FluxHelper: image_flux_pipeline, FluxKontextHelper: kontext_pipeline, HiDreamHelper: hidream_pipeline}[cls]()
    with pytest.raises(error):
        cls(pipe, mode, modes)


# Sizes: the product is truncated in double precision before flooring (1440 * 0.7 = 1007.99..).
@pytest.mark.parametrize(
    "family, h, w, s, latent, image",
    [
        ("flux", 1024, 1024, 0.5, (32, 32), (512, 512)),
        ("flux", 1024, 1024, 1.0, (64, 64), (1024, 1024)),
        ("flux", 1000, 1024, 0.5, (31, 32), (496, 512)),
        ("flux", 1000, 1440, 1.0, (62, 90), (992, 1440)),
        ("flux", 1440, 1024, 0.7, (62, 44), (992, 704)),
        ("kontext", 1024, 1000, 0.5, (32, 31), (512, 496)),
        ("kontext", 1440, 1000, 0.7, (62, 43), (992, 688)),
        ("hidream", 1024, 1024, 0.5, (64, 64), (512, 512)),
        ("hidream", 1024, 1024, 0.25, (32, 32), (256, 256)),
        ("hidream", 1000, 1024, 0.5, (62, 64), (496, 512)),
        ("hidream", 1000, 1024, 1.0, (124, 128), (992, 1024)),
        ("hidream", 1024, 1440, 0.3, (38, 54), (304, 432)),
        ("hidream", 1440, 1024, 0.7, (124, 88), (992, 704)),
    ],
)
def test_stage_sizes(family, h, w, s, latent, image):
    adapter = adapter_for(family, height=h, width=w)
    assert adapter._get_latent_shape(s) == latent and adapter._get_image_shape(s) == image
    assert all(type(v) is int for v in adapter._get_latent_shape(s) + adapter._get_image_shape(s))


def test_reference_grid_and_sizes_before_a_run():
    kontext = adapter_for("kontext", height=1024, width=1024)
    kontext.image_h, kontext.image_w = 768, 1360
    assert kontext._get_image_latent_shape(0.5) == (24, 42)  # 680 pixels floor to 42 tokens
    assert kontext._get_image_latent_shape(1.0) == (48, 85)
    # Lengths that are not there yet fail as Python's arithmetic on None does.
    for family in BUILDERS:
        with pytest.raises(TypeError):
            adapter_for(family)._get_latent_shape(0.5)
    with pytest.raises(TypeError):
        adapter_for("kontext", height=64, width=64)._get_image_latent_shape(0.5)
    with pytest.raises(TypeError):
        adapter_for("flux", height=64, width=64)._get_image_shape("0.5")


def line(x, base_seq_len=256, max_seq_len=4096, base_shift=0.5, max_shift=1.15):
    """The shift rule written out in Python, in the same order of operations."""
    slope = (max_shift - base_shift) / (max_seq_len - base_seq_len)
    return base_shift + slope * (x - base_seq_len)


@pytest.mark.parametrize(
    "family, seq_len, tokens, approx",
    [
        ("flux", 256, 256, 0.5),
        ("flux", 1024, 1024, 0.63),
        ("flux", 4096, 4096, 1.15),
        ("flux", 16, 16, 0.459375),
        ("kontext", 8192, 8192, 1.8433333333333333),  # not clamped
        ("hidream", 1024, 256, 0.5),  # HiDream counts one token per 4 latent cells
        ("hidream", 1027, 256, 0.5),
        ("hidream", 16, 4, 0.45734375),
        ("hidream", 16384, 4096, 1.15),
    ],
)
def test_calculate_shift(family, seq_len, tokens, approx):
    adapter = adapter_for(family)
    mu = adapter._calculate_shift(seq_len)
    assert mu == line(tokens) and mu == pytest.approx(approx)
    # Keys the configuration lacks take the defaults; present ones are read as they are.
    # (Kept in locals: an adapter refers to its scheduler weakly.)
    euler = adapter.scheduler = EulerDiscreteScheduler()
    assert adapter._calculate_shift(seq_len) == line(tokens)
    flow = adapter.scheduler = FlowMatchEulerDiscreteScheduler(base_image_seq_len=64, max_shift=2)
    assert adapter._calculate_shift(seq_len) == line(tokens, base_seq_len=64, max_shift=2)
    assert euler is not flow


@FAMILIES
def test_calculate_shift_errors(family):
    adapter = adapter_for(family, FlowMatchEulerDiscreteScheduler(base_image_seq_len=512, max_image_seq_len=512))
    with pytest.raises(ZeroDivisionError):
        adapter._calculate_shift(1024)
    with pytest.raises(TypeError, match="seq_len"):
        adapter._calculate_shift(1024.0)


@pytest.mark.parametrize("cls", [FluxHelper, FluxKontextHelper])
def test_make_image_ids(cls):
    ids = cls._make_image_ids(2, 3, device="cpu")
    assert ids.dtype == torch.bfloat16 and ids.device.type == "cpu"
    assert ids.tolist() == [[1, 0, 0], [1, 0, 1], [1, 0, 2], [1, 1, 0], [1, 1, 1], [1, 1, 2]]
    assert cls._make_image_ids(2, 3, 0, "cpu")[:, 0].tolist() == [0] * 6
    assert cls._make_image_ids(2, 3, bs=2, device="cpu")[:, 0].tolist() == [2] * 6
    # Positions above 256 are held at bfloat16 precision.
    assert cls._make_image_ids(1, 260, device="cpu")[257, 2].item() == 256
    assert inspect.signature(cls._make_image_ids).parameters["device"].default == "cuda:0"
    for bad in [dict(h=2.0, w=3), dict(h=2, w=True), dict(h=2, w=3, bs=1.0)]:
        with pytest.raises(TypeError, match=next(k for k, v in bad.items() if type(v) is not int)):
            cls._make_image_ids(device="cpu", **bad)


def record_set_timesteps(scheduler):
    calls = []
    original = scheduler.set_timesteps

    def recorder(*args, **kwargs):
        calls.append((args, kwargs))
        return original(*args, **kwargs)

    scheduler.set_timesteps = recorder
    return calls


@pytest.mark.parametrize(
    "family, scheduler, steps, sigmas, mu",
    [
        ("flux", FlowMatchEulerDiscreteScheduler, 4, [1.0, 0.75, 0.5, 0.25], line(1024)),
        ("kontext", FlowMatchEulerDiscreteScheduler, 1, [1.0], line(1024)),
        ("hidream", FlowMatchEulerDiscreteScheduler, 4, [1.0, 0.75, 0.5, 0.25], line(1024)),
        ("hidream", UniPCMultistepScheduler, 4, None, None),
        ("flux", UniPCMultistepScheduler, 4, "untouched", None),
        ("kontext", EulerDiscreteScheduler, 4, "untouched", None),
        ("hidream", EulerDiscreteScheduler, 4, "untouched", None),
    ],
)
def test_change_scheduler_timesteps(family, scheduler, steps, sigmas, mu):
    # 1024 x 1024 at 0.5: 1024 FLUX tokens, 4096 HiDream latent cells (1024 tokens).
    adapter = adapter_for(family, scheduler(), height=1024, width=1024, num_inference_steps=steps)
    calls = record_set_timesteps(adapter.scheduler)
    adapter.change_scheduler_timesteps(0.5)
    if sigmas == "untouched":
        assert calls == []
        return
    (args, kwargs), = calls
    assert args == (steps,) and kwargs.pop("device") == adapter.pipe._execution_device
    if sigmas is None:  # UniPC: set up afresh for the step count alone
        assert kwargs == {}
    else:
        assert sorted(kwargs) == ["mu", "sigmas"] and kwargs["mu"] == mu
        np.testing.assert_array_equal(kwargs["sigmas"], sigmas)
    assert len(adapter.timesteps) == steps


def test_retiming_needs_the_step_count():
    adapter = adapter_for("kontext", height=64, width=64)  # a reset without "num_inference_steps"
    calls = record_set_timesteps(adapter.scheduler)
    with pytest.raises(TypeError):
        adapter.change_scheduler_timesteps(0.5)
    assert calls == []


# ----------------------------------------------------------------------------------------------
# Denoiser keywords


def prepared(family, steps=4, **call):
    """An adapter after its run's first latent at 0.5, with a 64 x 64 call."""
    adapter = adapter_for(family, height=64, width=64, num_inference_steps=steps, **call)
    pipe = adapter.pipe
    if family == "hidream":
        pipe._guidance_scale = call.get("guidance_scale", 5.0)
        rows = 2 if pipe.do_classifier_free_guidance else 1
        kwargs = {"hidden_states": torch.zeros(rows, 4, 8, 8), "pooled_embeds": torch.zeros(rows, 8)}
    else:
        kwargs = {"hidden_states": torch.zeros(1, 16, 16), "encoder_hidden_states": torch.zeros(1, 8, 32),
                  "img_ids": pipe._prepare_latent_image_ids(1, 4, 4, "cpu", torch.float32)}
    adapter.generate_first_latent(0.5, torch.Generator().manual_seed(0), kwargs)
    adapter.change_scheduler_timesteps(0.5)
    return adapter


@pytest.mark.parametrize("family", ["flux", "kontext"])
def test_packed_keywords_at_step_0_and_later(family):
    adapter = prepared(family)
    adapter.scheduler.timesteps = torch.tensor([999.0, 800.0, 600.0, 400.0])
    # At step 0 the latent is the adapter's, but the timestep's length and dtype and the ids' device
    # follow the incoming tensor; the conversion comes before the division (bfloat16 999 -> 1000 -> 1.0).
    incoming = torch.zeros(1, 16, 16, dtype=torch.bfloat16)
    kwargs = {"hidden_states": incoming, "other": "kept"}
    assert adapter.overwrite_kwargs(0, 0.5, kwargs) is kwargs
    assert kwargs["hidden_states"] is (adapter.latent_model_input if family == "kontext" else adapter.latent)
    assert kwargs["timestep"].dtype == torch.bfloat16 and kwargs["timestep"].tolist() == [1.0]
    assert kwargs["img_ids"].shape == (4, 3) and kwargs["other"] == "kept"
    # Later the pipeline's latent stays (FLUX) or gives its target tokens (Kontext); ids and timestep follow.
    later = torch.randn(1, 4, 16)
    kwargs = adapter.overwrite_kwargs(3, 0.5, {"hidden_states": later})
    assert torch.equal(kwargs["hidden_states"], later)
    assert torch.equal(kwargs["timestep"], torch.tensor([400.0]) / 1000)
    group = 0 if family == "kontext" else 1  # FLUX keeps its ids' group column at 1
    assert kwargs["img_ids"][:, 0].tolist() == [group] * 4
    with pytest.raises(KeyError):
        adapter.overwrite_kwargs(1, 0.5, {"timestep": None})


def test_hidream_keywords_and_guidance():
    adapter = prepared("hidream")
    assert adapter.latent.shape == (1, 4, 4, 4)
    assert adapter.latent_model_input.shape == (2, 4, 4, 4)
    assert torch.equal(adapter.latent_model_input[0], adapter.latent_model_input[1])
    adapter.scheduler.timesteps = torch.tensor([1000.0, 750.0, 500.0, 250.0])
    kwargs = {"hidden_states": torch.zeros(2, 4, 8, 8, dtype=torch.bfloat16), "pooled_embeds": "kept"}
    assert adapter.overwrite_kwargs(0, 0.5, kwargs) is kwargs
    # Undivided, with the length and dtype of the adapter's own step-0 input.
    assert kwargs["hidden_states"] is adapter.latent_model_input
    assert kwargs["timesteps"].tolist() == [1000.0, 1000.0] and kwargs["timesteps"].dtype == torch.float32
    kwargs = adapter.overwrite_kwargs(3, 0.5, {"hidden_states": torch.zeros(2, 4, 4, 4, dtype=torch.bfloat16)})
    assert kwargs["timesteps"].tolist() == [250.0, 250.0] and kwargs["timesteps"].dtype == torch.bfloat16

    unguided = prepared("hidream", guidance_scale=1.0)
    assert unguided.latent_model_input is unguided.latent
    unguided.reset(height=64, width=64)
    assert (unguided.latent, unguided.latent_model_input) == (None, None)
    with pytest.raises(KeyError):
        unguided.generate_first_latent(0.5, None, {"hidden_states": torch.zeros(1, 4, 8, 8)})
    assert (unguided.latent, unguided.latent_model_input) == (None, None)


@FAMILIES
def test_scale_between_stages(family):
    adapter = prepared(family)
    up = adapter.scale(adapter.latent, 0.5, 1.0)
    assert up.shape == ((1, 4, 8, 8) if family == "hidream" else (1, 16, 16))
    assert adapter.scale(up, 1.0, 0.5).shape == adapter.latent.shape


# ----------------------------------------------------------------------------------------------
# The Kontext reference


def kontext_first_call(image_size, target_tokens=(4, 4)):
    """The first denoiser call's keywords of a Kontext run whose target has `target_tokens` and whose
    reference image has `image_size` pixels (16 per token)."""
    pipe = kontext_pipeline()
    rows, columns = image_size[0] // 16, image_size[1] // 16
    target_ids = pipe._prepare_latent_image_ids(1, *target_tokens, "cpu", torch.float32)
    image_ids = pipe._prepare_latent_image_ids(1, rows, columns, "cpu", torch.float32)
    image_ids[:, 0] = 1
    tokens = target_tokens[0] * target_tokens[1]
    return pipe, {
        "hidden_states": torch.cat([torch.zeros(1, tokens, 16), torch.randn(1, rows * columns, 16)], dim=1),
        "img_ids": torch.cat([target_ids, image_ids]),
        "encoder_hidden_states": torch.zeros(1, 8, 32),
    }


def test_kontext_reads_the_true_sizes_and_keeps_the_reference():
    pipe, kwargs = kontext_first_call((48, 80), target_tokens=(4, 6))
    adapter = get_pipeline_adapter(pipe)
    image = reference_image(48, 80)
    adapter.reset(image=image, height=1000, width=1000, num_inference_steps=4)
    adapter.generate_first_latent(0.5, None, kwargs)
    # The pipeline's ids decide, whatever height and width the call passed.
    assert (adapter.h, adapter.w, adapter.image_h, adapter.image_w) == (64, 96, 48, 80)
    assert torch.equal(adapter.image_latent, kwargs["hidden_states"][:, 24:])
    # First stage: a 2 x 3 target and the reference re-encoded on a 1 x 2 grid (40 pixels floor to 2 tokens).
    assert (adapter.image_latent_h, adapter.image_latent_w) == (1, 2)
    assert adapter.latent.shape == (1, 6, 16) and adapter.scaled_image_latent.shape == (1, 2, 16)
    assert torch.equal(adapter.latent_model_input, torch.cat([adapter.latent, adapter.scaled_image_latent], 1))

    adapter.change_scheduler_timesteps(0.5)
    kwargs = adapter.overwrite_kwargs(2, 0.5, {"hidden_states": torch.randn(1, 6 + 15, 16)})
    assert kwargs["hidden_states"].shape == (1, 8, 16)  # the pipeline's full-size reference is swapped out
    assert kwargs["img_ids"][:, 0].tolist() == [0] * 6 + [1] * 2
    assert kwargs["img_ids"][6:, 1:].tolist() == [[0, 0], [0, 1]]
    noise = torch.randn(1, 8, 16)
    assert torch.equal(adapter.extract_noise_pred(noise, adapter.latent, 0.5), noise[:, :6])

    # A middle stage is resampled from the full-size tokens; full resolution gives them back exactly.
    unpacked = []
    original_unpack = pipe._unpack_latents
    pipe._unpack_latents = lambda latent, *size: unpacked.append(latent.shape[1]) or original_unpack(latent, *size)
    assert adapter.scale(torch.randn(1, 6, 16), 0.5, 0.75).shape == (1, 12, 16)
    assert (adapter.image_latent_h, adapter.image_latent_w, adapter.scaled_image_latent.shape[1]) == (2, 3, 6)
    assert adapter.scale(torch.randn(1, 12, 16), 0.75, 1.0).shape == (1, 24, 16)
    assert adapter.scaled_image_latent is adapter.image_latent
    assert (adapter.image_latent_h, adapter.image_latent_w) == (3, 5) and type(adapter.image_latent_h) is int
    assert unpacked == [15, 6, 12]  # reference (full size), then the target at each change


def test_kontext_without_reference():
    pipe, kwargs = kontext_first_call((48, 80))
    adapter = get_pipeline_adapter(pipe)
    adapter.reset(image=None, height=64, width=64, num_inference_steps=4)
    adapter.generate_first_latent(0.5, None, kwargs)
    assert adapter.text_to_image and adapter.latent_model_input is adapter.latent
    adapter.scale(adapter.latent, 0.5, 1.0)
    assert (adapter.image_latent, adapter.scaled_image_latent, adapter.image_h) == (None, None, None)
    kwargs = adapter.overwrite_kwargs(0, 0.5, dict(kwargs))
    assert kwargs["img_ids"][:, 0].tolist() == [0] * 4
    noise = torch.randn(1, 4, 16)
    assert torch.equal(adapter.extract_noise_pred(noise, adapter.latent, 0.5), noise)


def test_kontext_first_call_errors():
    pipe, kwargs = kontext_first_call((48, 80))
    adapter = get_pipeline_adapter(pipe)
    adapter.reset(image=reference_image(48, 80), height=64, width=64, num_inference_steps=4)
    with pytest.raises(TypeError):  # no ids to read the sizes from
        adapter.generate_first_latent(0.5, None, {k: v for k, v in kwargs.items() if k != "img_ids"})
    assert adapter.h == 64 and adapter.image_h is None
    with pytest.raises(TypeError):  # no input to cut the reference tokens from
        adapter.generate_first_latent(0.5, None, {k: v for k, v in kwargs.items() if k != "hidden_states"})
    assert (adapter.image_h, adapter.latent) == (48, None)
    with pytest.raises(KeyError):
        adapter.generate_first_latent(0.5, None, {k: v for k, v in kwargs.items() if k != "encoder_hidden_states"})
    assert adapter.latent is None
