"""Model predicates and device utilities on the tiny pipelines."""

import logging

import pytest
import torch

from velto.engine import model_checks
from velto.engine.utils import get_device, get_device_type, move_to_device
from velto.logging.logger import VeltoLoggerContext, velto_logger
from veltix.algorithms.caching.utils import get_model_backbone, is_comfy_model, is_diffusers_model

CHECKS = [
    "is_diffusers_model",
    "is_unet_pipeline",
    "is_transformer_pipeline",
    "is_flux_pipeline",
    "is_sd_pipeline",
]


@pytest.mark.parametrize(
    "pipe_fixture, expected",
    [
        ("flux_pipe", {"is_diffusers_model", "is_transformer_pipeline", "is_flux_pipeline"}),
        ("sd_pipe", {"is_diffusers_model", "is_unet_pipeline", "is_sd_pipeline"}),
        ("toy_pipe", set()),  # not a diffusers pipeline, although it has a `transformer`
    ],
)
def test_pipeline_predicates(request, pipe_fixture, expected):
    pipe = request.getfixturevalue(pipe_fixture)
    assert {name for name in CHECKS if getattr(model_checks, name)(pipe)} == expected
    assert not model_checks.is_sdxl_pipeline(pipe) and not model_checks.is_sana_pipeline(pipe)
    assert is_diffusers_model(pipe) == ("is_diffusers_model" in expected)
    assert not is_comfy_model(pipe)


def test_family_checks_accept_subclasses_and_need_the_denoiser(flux_pipe):
    subclass = type("MyFlux", (type(flux_pipe),), {})
    flux_pipe.__class__ = subclass
    assert model_checks.is_flux_pipeline(flux_pipe)
    flux_pipe.transformer = None
    assert not model_checks.is_transformer_pipeline(flux_pipe)


def test_causal_lm_check():
    from transformers import LlamaConfig, LlamaForCausalLM

    config = LlamaConfig(
        vocab_size=16,
        hidden_size=8,
        intermediate_size=16,
        num_hidden_layers=1,
        num_attention_heads=2,
        num_key_value_heads=2,
    )
    assert model_checks.is_causal_lm(LlamaForCausalLM(config))
    assert not model_checks.is_causal_lm(torch.nn.Linear(2, 2))


def test_comfy_models_are_told_by_their_package():
    comfy_class = type("ModelPatcher", (), {"__module__": "comfy.model_patcher"})
    assert is_comfy_model(comfy_class())
    assert not is_comfy_model(type("ModelPatcher", (), {"__module__": "comfyish"})())


def test_model_backbone(flux_pipe, sd_pipe, toy_pipe):
    assert get_model_backbone(flux_pipe) is flux_pipe.transformer
    assert get_model_backbone(sd_pipe) is sd_pipe.unet
    assert get_model_backbone(toy_pipe) is toy_pipe.transformer
    with pytest.raises(ValueError, match="neither a `transformer` nor a `unet`"):
        get_model_backbone(torch.nn.Linear(2, 2))


def test_device_utilities(sd_pipe):
    assert get_device(sd_pipe) == "cpu" and get_device_type(sd_pipe) == "cpu"
    assert get_device(torch.nn.Linear(2, 2)) == "cpu"
    sd_pipe.unet.hf_device_map = {"down": "cuda:0", "up": "cuda:1"}
    assert get_device_type(sd_pipe) == "accelerator"
    with pytest.raises(ValueError):
        get_device(object())
    if not torch.cuda.is_available():
        with pytest.raises(ValueError):
            move_to_device(torch.nn.Linear(2, 2), "cuda")
        move_to_device(torch.nn.Linear(2, 2), "cuda", raise_error=False)  # logged only


def test_logger_context_sets_and_restores_the_level(caplog):
    with caplog.at_level(logging.DEBUG, logger="velto"):
        with VeltoLoggerContext(verbose=False):
            velto_logger.info("hidden")
            velto_logger.warning("shown")
            with VeltoLoggerContext(verbose=True):
                velto_logger.info("verbose")
        assert velto_logger.level == logging.DEBUG
    assert [r.getMessage() for r in caplog.records] == ["shown", "verbose"]


def test_video_pipelines_count_only_when_asked_and_janus_is_recognised(flux_pipe):
    from fixtures.pipelines import tiny_wan_pipeline
    from transformers import JanusForConditionalGeneration

    wan = tiny_wan_pipeline()
    assert model_checks.is_diffusers_pipeline(flux_pipe) and not model_checks.is_diffusers_pipeline(wan)
    assert model_checks.is_diffusers_pipeline(wan, include_video=True) and is_diffusers_model(wan)
    assert model_checks.is_transformer_pipeline(wan)

    janus = type("MyJanus", (JanusForConditionalGeneration,), {})
    assert model_checks.is_janus_llamagen_ar(janus.__new__(janus))
    assert not model_checks.is_janus_llamagen_ar(flux_pipe)
