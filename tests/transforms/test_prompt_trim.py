"""Padding pruning: the length each call passes as `max_sequence_length`, which prompts count, the
wrapper's metadata and its enable/disable, and a real FLUX pipeline whose T5 length follows the prompt."""

import inspect
import types

import pytest
import torch

from veltix._native import Patch
from veltix.algorithms.pruning.prompt_trim import PaddingPruner, PromptTrimHelper


class Words:
    """A tokenizer that makes one token of every word."""

    def encode(self, text):
        return text.split()


def words(n):
    return " ".join(["w"] * n)


class Pipe:
    def __call__(self, prompt=None, negative_prompt=None, prompt_embeds=None, max_sequence_length=512, **kwargs):
        """Pipe doc."""
        self.length = max_sequence_length
        self.kwargs = kwargs
        return "images"


def trimmed(min_tokens=64, pipe=None):
    pipe = pipe or Pipe()
    PromptTrimHelper(pipe, min_tokens, Words()).enable()
    return pipe


@pytest.mark.parametrize(
    "longest, cap, expected",
    [
        (40, None, 64),
        (64, None, 64),  # exactly the minimum does not double it
        (65, None, 128),
        (300, None, 512),
        (700, None, 512),  # 1024, capped at the pipeline's default
        (200, 300, 256),
        (260, 300, 300),  # capped at the call's own value
        (10, 32, 32),  # a cap below the minimum is used as it is
    ],
)
def test_length_of_a_call(longest, cap, expected):
    pipe = trimmed()
    call = {} if cap is None else {"max_sequence_length": cap}
    assert pipe.__call__(words(3), negative_prompt=words(longest), **call) == "images"
    assert pipe.length == expected


@pytest.mark.parametrize(
    "call",
    [
        {"prompt_embeds": torch.zeros(1, 4, 2)},  # no prompt text: nothing to size
        {"prompt": "a cat", "max_sequence_length": None},  # no cap
    ],
)
def test_calls_without_text_or_cap_go_on_unchanged(call):
    pipe = trimmed()
    pipe.__call__(**call)
    assert pipe.length == call.get("max_sequence_length", 512)


class Text(str):
    pass


class Texts(list):
    pass


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("a", ["b", "c"], None, "d"), {}, ["a", "b", "c"]),  # the scan stops at None
        (([], "a", [1, 2], "b", ("c",), "d"), {}, ["a", "b"]),  # empty and number lists passed over; a tuple stops
        ((Text("a"), Texts(["b"])), {}, ["a", "b"]),  # subtypes count
        (
            (),
            {"prompt": ["x", "y"], "negative_prompt": "z", "prompt_embeds": torch.zeros(1), "prompt_2": ("t",),
             "negative_prompt_2": [1], "guidance": "g"},
            ["x", "y", "z", 1],
        ),
    ],
)
def test_extract_prompts(args, kwargs, expected):
    assert PromptTrimHelper(Pipe(), 64, Words())._extract_prompts(args, kwargs) == expected


def test_wrapper_carries_the_entry_and_switches_on_and_off():
    pipe = Pipe()
    helper = PromptTrimHelper(pipe, 64, Words())
    helper.disable()  # before any enable: nothing to do
    assert "__call__" not in vars(pipe) and not hasattr(helper, "pipe_call")

    helper.enable()
    saved = helper.pipe_call
    assert pipe.__call__.__wrapped__ == saved and pipe.__call__.__name__ == "__call__"
    assert pipe.__call__.__doc__ == "Pipe doc."
    assert "max_sequence_length" in inspect.signature(pipe.__call__).parameters
    helper.enable()  # enabled already: one layer, the saved entry kept
    assert helper.pipe_call == saved and pipe.__call__.__wrapped__ == saved
    pipe.__call__(words(3))
    assert pipe.length == 64

    helper.disable()
    helper.disable()
    assert "__call__" not in vars(pipe) and helper.pipe_call == saved
    pipe.__call__(words(3))
    assert pipe.length == 512
    helper.enable()
    pipe.__call__(words(3))
    assert pipe.length == 64


def test_re_enable_under_the_upscalers_layer_trims_again():
    from veltix.algorithms.enhancers.upscale import UpscaleHelper

    class Upsampler:
        def enhance(self, array):
            return array, None

    class ImagePipe(Pipe):
        def __call__(self, prompt=None, max_sequence_length=512):
            super().__call__(prompt, max_sequence_length=max_sequence_length)
            return types.SimpleNamespace(images=[])

    pipe = ImagePipe()
    trim = PromptTrimHelper(pipe, 64, Words())
    trim.enable()
    upscale = UpscaleHelper(pipe, Upsampler())
    upscale.enable()  # wraps the call entry over ours, showing only (*args, **kwargs)
    trim.disable()
    pipe.__call__(words(3))
    assert pipe.length == 512

    trim.enable()
    pipe.__call__(words(3))
    assert pipe.length == 64
    upscale.disable()
    pipe.__call__(words(3))
    assert pipe.length == 64
    trim.disable()
    assert "__call__" not in vars(pipe)


@pytest.mark.parametrize("min_tokens, error", [(True, TypeError), (64.0, TypeError), (None, TypeError), (0, ValueError)])
def test_min_tokens_must_be_a_positive_int(min_tokens, error):
    with pytest.raises(error, match="min_tokens"):
        PromptTrimHelper(Pipe(), min_tokens, Words())


def test_a_call_entry_without_max_sequence_length_is_not_wrapped():
    class Plain:
        def __call__(self, prompt=None):
            return prompt

    pipe = Plain()
    helper = PromptTrimHelper(pipe, 64, Words())
    with pytest.raises(KeyError, match="max_sequence_length"):
        helper.enable()
    assert helper.pipe_call == pipe.__call__ and "__call__" not in vars(pipe)


@pytest.mark.parametrize("tokenizer, message", [(None, "no tokenizer is attached"), ({"vocab": 1}, r"\(a dict\) has no `encode`")])
def test_smash_refuses_a_configuration_without_a_tokenizer(flux_pipe, tokenizer, message):
    from velto.config.smash_config import SmashConfig

    from veltix.smash import smash

    config = SmashConfig()
    config["pruner"] = "prompt_trim"
    config.add_tokenizer(tokenizer)
    with pytest.raises(ValueError, match=message + r".* smash_config\.add_tokenizer\(pipe\.tokenizer_2\)"):
        smash(flux_pipe, config)
    assert "__call__" not in vars(flux_pipe) and not hasattr(flux_pipe, "prompt_trim_helper")


def test_model_check(flux_pipe, sd_pipe, toy_pipe):
    check = PaddingPruner().model_check_fn
    assert check(flux_pipe) and not check(sd_pipe) and not check(toy_pipe)


def test_trimmed_t5_length_reaches_the_flux_transformer():
    from fixtures.pipelines import tiny_flux_text_pipeline
    from velto.config.smash_config import SmashConfig

    from veltix.smash import smash

    def run(pipe, prompt, **kwargs):
        with torch.no_grad():
            return pipe.__call__(
                prompt=prompt, height=16, width=16, num_inference_steps=2, output_type="latent",
                generator=torch.Generator().manual_seed(0), **kwargs,
            ).images

    plain = tiny_flux_text_pipeline()
    expected = run(plain, words(3), max_sequence_length=64)

    pipe = tiny_flux_text_pipeline()
    lengths = []
    pipe.transformer.register_forward_pre_hook(
        lambda module, args, kwargs: lengths.append(kwargs["encoder_hidden_states"].shape[1]), with_kwargs=True
    )
    config = SmashConfig()
    config["pruner"] = "prompt_trim"
    config.add_tokenizer(pipe.tokenizer_2)
    smashed = smash(pipe, config)
    assert PaddingPruner().model_check_fn(pipe)  # the wrapped call entry still shows its parameters

    torch.testing.assert_close(run(pipe, words(3)), expected, atol=0, rtol=0)
    run(pipe, words(70))
    assert lengths == [64, 64, 128, 128]
    smashed.destroy()
    assert "__call__" not in vars(pipe)
    run(pipe, words(3))
    assert lengths[-1] == 512


def flux_run(pipe, entry, prompt, **kwargs):
    with torch.no_grad():
        return entry(
            prompt=prompt, height=16, width=16, num_inference_steps=2, output_type="latent",
            generator=torch.Generator().manual_seed(0), **kwargs,
        ).images


def text_lengths(pipe):
    lengths = []
    pipe.transformer.register_forward_pre_hook(
        lambda module, args, kwargs: lengths.append(kwargs["encoder_hidden_states"].shape[1]), with_kwargs=True
    )
    return lengths


def trimming(pipe):
    from velto.config.smash_config import SmashConfig

    from veltix.smash import smash

    config = SmashConfig()
    config["pruner"] = "prompt_trim"
    config.add_tokenizer(pipe.tokenizer_2)
    return smash(pipe, config)


@pytest.mark.parametrize(
    "prompt, kwargs, expected",
    [
        (words(3), {}, 64),
        (words(70), {}, 128),
        (words(3), {"max_sequence_length": 40}, 40),  # the call's own cap
        # FLUX encodes a true-CFG negative prompt apart: its length is the whole call's
        (words(3), {"negative_prompt": words(70), "true_cfg_scale": 2.0}, 128),
    ],
)
def test_a_call_made_as_pipe_is_trimmed_like_the_call_entry(prompt, kwargs, expected):
    from fixtures.pipelines import tiny_flux_text_pipeline

    pipe = tiny_flux_text_pipeline()
    lengths = text_lengths(pipe)
    smashed = trimming(pipe)
    through_entry = flux_run(pipe, pipe.__call__, prompt, **kwargs)
    entered = len(lengths)
    through_class = flux_run(pipe, pipe, prompt, **kwargs)
    assert set(lengths) == {expected} and len(lengths) == 2 * entered
    torch.testing.assert_close(through_class, through_entry, atol=0, rtol=0)

    smashed.destroy()
    assert not {"__call__", "check_inputs", "encode_prompt"} & set(vars(pipe))
    flux_run(pipe, pipe, prompt, **kwargs)
    assert lengths[-1] == kwargs.get("max_sequence_length", 512)


def test_the_watches_leave_direct_encoding_and_the_call_entry_alone():
    from fixtures.pipelines import tiny_flux_text_pipeline

    pipe = tiny_flux_text_pipeline()
    trimming(pipe)
    pipe.check_inputs(words(3), None, 16, 16, max_sequence_length=512)  # the start of a run as pipe(...)
    # A prompt the run did not have is sized on its own; given by position, the cap is seen too.
    embeds = pipe.encode_prompt(words(100), None, max_sequence_length=512)[0]
    assert embeds.shape[1] == 128
    assert pipe.encode_prompt(words(3), None, "cpu", 1, None, None, 32)[0].shape[1] == 32
    assert pipe.encode_prompt(words(3), None)[0].shape[1] == 64  # the run's prompt: the run's length


def test_a_pipeline_whose_encoding_takes_no_length_warns_at_the_smash():
    from diffusers import FluxPipeline

    from fixtures.pipelines import tiny_flux_text_pipeline

    class Encoding(FluxPipeline):
        def encode_prompt(self, prompt, prompt_2=None, **kwargs):
            return super().encode_prompt(prompt, prompt_2, **kwargs)

    pipe = Encoding(**tiny_flux_text_pipeline().components)
    with pytest.warns(UserWarning, match=r"Encoding has no `encode_prompt` that takes `max_sequence_length`, so "
                                         r"pipe\(\.\.\.\) embeds its prompts at the full length") as caught:
        trimming(pipe)
    assert caught[0].filename == __file__
    assert "encode_prompt" not in vars(pipe) and "check_inputs" in vars(pipe)
