"""The denoiser call of each pipeline family, on tiny real pipelines and on spies that record what the
predict functions hand over."""
from types import SimpleNamespace

import pytest
import torch
from fixtures.text_pipelines import peft_flux_pipeline, tiny_sana_pipeline, tiny_sdxl_pipeline, tiny_text_sd_pipeline

from veltix.algorithms.recovery.finetuners.diffusers import pipeline_predict as pp

CHECKS = ("is_sd_pipeline", "is_sdxl_pipeline", "is_sana_pipeline", "is_flux_pipeline")


@pytest.fixture
def families(monkeypatch):
    """Replaces the four model checks: `families.answers` says which are true, `families.asked` lists calls."""
    state = SimpleNamespace(answers=set(), asked=[])
    for name in CHECKS:
        monkeypatch.setattr(pp, name, lambda pipe, _n=name: state.asked.append(_n) or _n in state.answers)
    return state


def test_the_first_true_check_decides(families):
    families.answers = {"is_sd_pipeline", "is_sdxl_pipeline"}
    assert pp.get_pipeline_predict_fn(object()) is pp._pipeline_predict_stable_diffusion
    assert families.asked == ["is_sd_pipeline"]

    families.answers, families.asked = {"is_sdxl_pipeline"}, []
    assert pp.get_pipeline_predict_fn(1) is pp.get_pipeline_predict_fn(2) is pp._pipeline_predict_stable_diffusion_xl


def test_unknown_family_runs_every_check_then_fails(families):
    class WanPipeline:
        pass

    with pytest.raises(ValueError, match="^Unknown pipeline: WanPipeline$"):
        pp.get_pipeline_predict_fn(WanPipeline())
    assert families.asked == list(CHECKS)


class Denoiser:
    """Records its calls and answers with a tuple holding `output`."""

    def __init__(self, output=None, **config):
        self.calls, self.output, self.config = [], output, SimpleNamespace(**config)

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return (self.output,)


def test_flux_packs_conditions_and_unpacks_the_prediction():
    latents = torch.zeros(1, 16, 128, 128)
    seen = {}
    pipe = SimpleNamespace(
        transformer=Denoiser("packed prediction", guidance_embeds=True),
        vae=SimpleNamespace(config=SimpleNamespace(block_out_channels=[1, 2, 3, 4])),
        _prepare_latent_image_ids=lambda *a: seen.setdefault("ids", a) and "ids",
        _pack_latents=lambda x, **kw: seen.setdefault("pack", (x, kw)) and "packed",
        _unpack_latents=lambda x, **kw: seen.setdefault("unpack", (x, kw)) and "unpacked",
    )
    encoding = ("embeds", "pooled", "text ids")
    assert pp._pipeline_predict_flux(pipe, latents, encoding, torch.tensor([1000, 250])) == "unpacked"
    assert seen["ids"] == (1, 64, 64, latents.device, latents.dtype)
    assert seen["pack"][0] is latents
    assert seen["pack"][1] == dict(batch_size=1, num_channels_latents=16, height=128, width=128)
    assert seen["unpack"] == ("packed prediction", dict(height=1024, width=1024, vae_scale_factor=8))
    assert all(type(v) is int for v in seen["unpack"][1].values())
    (args, kwargs), = pipe.transformer.calls
    assert args == () and kwargs.pop("return_dict") is False
    assert torch.equal(kwargs.pop("timestep"), torch.tensor([1.0, 0.25]))
    guidance = kwargs.pop("guidance")
    assert guidance.shape == (1,) and guidance.tolist() == [3.5] and guidance.dtype == torch.get_default_dtype()
    assert kwargs == dict(hidden_states="packed", pooled_projections="pooled", encoder_hidden_states="embeds",
                          txt_ids="text ids", img_ids="ids")

    pipe.transformer = Denoiser("p", guidance_embeds=False)
    pp._pipeline_predict_flux(pipe, torch.zeros(3, 4, 8, 8), encoding, torch.tensor([1, 2, 3]))
    assert pipe.transformer.calls[0][1]["guidance"] is None


def test_sdxl_time_ids_from_the_pixel_size():
    seen = {}
    time_ids = torch.arange(6.0).reshape(1, 6)
    pipe = SimpleNamespace(
        unet=Denoiser("prediction"),
        vae_scale_factor=8,
        text_encoder_2=SimpleNamespace(config=SimpleNamespace(projection_dim=1280)),
        _get_add_time_ids=lambda **kw: seen.setdefault("time", kw) is not None and time_ids,
    )
    embeds, pooled, timesteps = torch.zeros(2, 3, dtype=torch.float16), torch.ones(2, 5), torch.tensor([1, 2])
    latents = torch.zeros(2, 4, 128, 128)
    assert pp._pipeline_predict_stable_diffusion_xl(pipe, latents, (embeds, None, pooled, None), timesteps) == "prediction"
    assert seen["time"] == dict(original_size=(1024, 1024), crops_coords_top_left=(0, 0), target_size=(1024, 1024),
                                dtype=torch.float16, text_encoder_projection_dim=1280)
    (args, kwargs), = pipe.unet.calls
    assert args[0] is latents and args[1] is timesteps and kwargs["encoder_hidden_states"] is embeds
    assert kwargs["return_dict"] is False and kwargs["added_cond_kwargs"]["text_embeds"] is pooled
    assert torch.equal(kwargs["added_cond_kwargs"]["time_ids"], time_ids.repeat(2, 1))

    pipe.text_encoder_2 = None
    seen.clear()
    with pytest.raises(AttributeError):
        pp._pipeline_predict_stable_diffusion_xl(pipe, latents, (embeds, None, pooled, None), timesteps)
    assert seen == {}


@pytest.mark.parametrize(
    "fn, encoding",
    [
        (pp._pipeline_predict_stable_diffusion, (1, 2, 3)),
        (pp._pipeline_predict_stable_diffusion_xl, (1, 2, 3)),
        (pp._pipeline_predict_sana, (1, 2, 3, 4, 5)),
        (pp._pipeline_predict_flux, (1, 2)),
    ],
)
def test_an_encoding_of_the_wrong_length_fails_before_the_denoiser_runs(fn, encoding):
    pipe = SimpleNamespace(unet=Denoiser(), transformer=Denoiser())
    with pytest.raises(ValueError, match="values to unpack"):
        fn(pipe, torch.zeros(1, 4, 2, 2), encoding, torch.zeros(1))
    assert pipe.unet.calls == pipe.transformer.calls == []


def test_predict_functions_reject_other_argument_counts():
    with pytest.raises(TypeError):
        pp._pipeline_predict_sana(1, 2, 3)
    with pytest.raises(TypeError):
        pp._pipeline_predict_sana(1, 2, 3, 4, guidance=5)


def sd_encoding(pipe):
    return pipe.encode_prompt(["a red cat", "a dog"], "cpu", 1, False)


@pytest.mark.parametrize(
    "build, channels, encode",
    [
        (tiny_text_sd_pipeline, 4, sd_encoding),
        (tiny_sdxl_pipeline, 4, lambda pipe: (torch.randn(2, 5, 8), None, torch.randn(2, 8), None)),
        (tiny_sana_pipeline, 4, lambda pipe: (torch.randn(2, 5, 8), torch.ones(2, 5), None, None)),
        (peft_flux_pipeline, 4, lambda pipe: (torch.randn(2, 8, 32), torch.randn(2, 32), torch.zeros(8, 3))),
    ],
    ids=["sd", "sdxl", "sana", "flux-peft"],
)
def test_real_denoisers_predict_in_the_latents_shape(build, channels, encode):
    pipe = build()
    latents = torch.randn(2, channels, 16, 16, generator=torch.Generator().manual_seed(0))
    with torch.no_grad():
        prediction = pp.get_pipeline_predict_fn(pipe)(pipe, latents, encode(pipe), torch.tensor([10, 700]))
    assert prediction.shape == latents.shape and torch.isfinite(prediction).all()
