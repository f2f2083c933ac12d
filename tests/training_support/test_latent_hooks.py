"""Finding the latent argument of a denoiser call, reading it out and replacing it."""
import functools
import logging
from types import SimpleNamespace

import pytest
import torch
from fixtures.text_pipelines import peft_flux_pipeline

from veltix.algorithms.recovery.finetuners.diffusers import latent_hooks as lh


class Transformer(torch.nn.Module):
    def forward(self, encoder_hidden_states, hidden_states, timestep=None):
        return (hidden_states,)


def unet_with_plain_forward(pipe):
    def forward(self, sample, timestep, encoder_hidden_states=None):
        return (sample,)

    pipe.unet.forward = forward  # a plain function read off the instance lists "self"
    return pipe


@pytest.mark.parametrize(
    "make, location",
    [
        (lambda sd: sd, ("sample", 0)),
        (unet_with_plain_forward, ("sample", 0)),
        (lambda sd: SimpleNamespace(transformer=Transformer()), ("hidden_states", 1)),
        # peft's own forward takes (*args, **kwargs): the wrapped model's signature is read.
        (lambda sd: peft_flux_pipeline(), ("hidden_states", 0)),
    ],
    ids=["unet", "plain-function", "transformer", "peft"],
)
def test_latent_location(text_sd_pipe, make, location):
    pipe = make(text_sd_pipe)
    assert lh._get_expected_arg_name_and_idx(pipe) == location
    for builder, function in ((lh.get_latent_extractor_fn, lh._extract_latent),
                              (lh.get_latent_replacement_fn, lh._replace_latent)):
        bound = builder(pipe)
        assert isinstance(bound, functools.partial) and bound.func is function
        assert bound.args == (location[1],) and bound.keywords == {"arg_name": location[0]}


def test_location_errors(monkeypatch, caplog):
    with pytest.raises(ValueError, match="^No denoiser attribute found in pipeline$"):
        lh.get_latent_extractor_fn(SimpleNamespace())

    class NoSample(torch.nn.Module):
        def forward(self, x, timestep):
            return x

    with caplog.at_level(logging.ERROR, logger="velto"), pytest.raises(ValueError) as caught:
        lh.get_latent_replacement_fn(SimpleNamespace(unet=NoSample()))
    assert str(caught.value) == "Argument 'sample' not found in the denoiser's signature"
    assert caplog.messages == ["Argument 'sample' not found in the denoiser's signature."]

    monkeypatch.setattr(lh, "get_denoiser_attr", lambda pipe: (Transformer(), "prior"))
    with pytest.raises(ValueError, match="^Unknown denoiser attribute: prior$"):
        lh._get_expected_arg_name_and_idx(object())


LATENT, OTHER, NEW = torch.zeros(1), torch.ones(1), torch.full((1,), 7.0)


@pytest.mark.parametrize(
    "args, kwargs, arg_name, found",
    [
        ((OTHER, LATENT), {"hidden_states": OTHER}, "hidden_states", "keyword"),  # keyword before position
        ((OTHER, LATENT), {"timestep": OTHER}, "hidden_states", "position"),
        ((OTHER, LATENT), {"hidden_states": OTHER}, None, "position"),
    ],
)
def test_keyword_before_position(args, kwargs, arg_name, found):
    extracted = lh._extract_latent(1, args, dict(kwargs), arg_name=arg_name)
    assert extracted is (kwargs["hidden_states"] if found == "keyword" else args[1])

    given = dict(kwargs)
    new_args, new_kwargs = lh._replace_latent(1, NEW, args, given, arg_name=arg_name)
    assert new_kwargs is given
    if found == "keyword":
        assert new_args is args and given["hidden_states"] is NEW
    else:
        assert new_args == (args[0], NEW) and new_args[0] is args[0] and args[1] is LATENT
        assert given == kwargs


def test_mismatch_and_type_messages():
    with pytest.raises(ValueError) as caught:
        lh._extract_latent(0, (), {"timestep": 1, "return_dict": False}, arg_name="sample")
    assert str(caught.value) == (
        "Argument mismatch when extracting denoiser arguments: attempted to extract sample at position 0, but "
        "found 0 positional arguments, and keyword arguments ['timestep', 'return_dict']"
    )
    kwargs = {"a": 1}
    with pytest.raises(ValueError) as caught:
        lh._replace_latent(2, NEW, (1, 2), kwargs)
    assert str(caught.value) == (
        "Argument mismatch when replacing denoiser arguments: attempted to replace None at position 2, but "
        "found 2 positional arguments, and keyword arguments ['a']"
    )
    assert kwargs == {"a": 1}

    with pytest.raises(ValueError, match="^Expected a tensor, got <class 'NoneType'>$"):
        lh._extract_latent(0, (None,), {})
    assert lh._replace_latent(0, "anything", (None,), {}) == (("anything",), {})


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: lh._extract_latent(True, (), {}), "arg_idx"),
        (lambda: lh._extract_latent(0, [LATENT], {}), "args"),
        (lambda: lh._replace_latent(0, NEW, (LATENT,), [("a", 1)]), "kwargs"),
        (lambda: lh._replace_latent(0, NEW, (LATENT,), {}, arg_name=3), "arg_name"),
    ],
)
def test_argument_types_are_checked(call, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}' must be"):
        call()
