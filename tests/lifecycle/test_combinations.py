"""Prompt trimming in one smash with each cacher and resampler it declares itself combinable with: the host
applies the pruner first, so the cache driver or the resampler wraps the trimmer's call entry. The transformer
sees the trimmed prompt lengths, caching still skips its steps, resampling still changes the resolution, a call
made as `pipe(...)` runs the same, and the undo is exact."""

import pytest
import torch

from fixtures.pipelines import tiny_flux_text_pipeline
from lifecycle.cases import assert_same_state, same, snapshot
from velto.config.smash_config import SmashConfig, SmashConfigPrefixWrapper
from veltix.algorithms.pruning.prompt_trim import PaddingPruner
from veltix.algorithms.registry import VELTIX_ALGORITHMS
from veltix.smash import smash

STEPS = 8
SETTINGS = {"adaptive": {"threshold": 0.2}}  # a tiny model's latents change too much for the default
DECLARED = [
    {group: name}
    for group, names in PaddingPruner.compatible_algorithms.items()
    if group in ("cacher", "resampler")
    for name in names
    if name in VELTIX_ALGORITHMS
]
COMBINATIONS = DECLARED + [{"cacher": "periodic", "resampler": "progressive_resolution"}]


def words(n):
    return " ".join(["cat"] * n)


def run(pipe, prompt, entry=None):
    with torch.no_grad():
        return (entry or pipe.__call__)(
            prompt=prompt, height=64, width=64, num_inference_steps=STEPS, output_type="latent",
            generator=torch.Generator().manual_seed(0),
        ).images


def watched(pipe):
    """Records, for every computation the transformer really makes, the prompt length and the image tokens."""
    seen = []
    transformer = pipe.transformer
    transformer.x_embedder.register_forward_pre_hook(lambda module, args: seen.append({"tokens": args[0].shape[1]}))
    transformer.context_embedder.register_forward_pre_hook(lambda module, args: seen[-1].update(text=args[0].shape[1]))
    return seen


def configured(pipe, chosen):
    config = SmashConfig()
    config["pruner"] = "prompt_trim"
    for group, name in chosen.items():
        config[group] = name
        for short, value in SETTINGS.get(name, {}).items():
            config[f"{name}_{short}"] = value
    config.add_tokenizer(pipe.tokenizer_2)
    return config


def test_the_declared_combinations():
    assert DECLARED == [{"cacher": name} for name in ("adaptive", "auto", "periodic")] + [
        {"resampler": name} for name in ("bottleneck", "progressive_resolution")]


@pytest.mark.parametrize("chosen", COMBINATIONS, ids=lambda chosen: "+".join(chosen.values()))
def test_prompt_trimming_composes_in_one_smash(chosen):
    plain = {length: run(tiny_flux_text_pipeline(), words(length)) for length in (3, 70)}
    pipe = tiny_flux_text_pipeline()
    seen = watched(pipe)
    run(pipe, words(3))  # a plain run first: a pipeline keeps run state of its own
    before = snapshot(pipe)
    untrimmed = {call["text"] for call in seen}

    smashed = smash(pipe, configured(pipe, chosen))
    for length, trimmed in ((3, 64), (70, 128)):
        seen.clear()
        through_entry = run(pipe, words(length))
        assert {call["text"] for call in seen} == {trimmed}  # the trimmed T5 length reaches the transformer
        if "cacher" in chosen:
            assert len(seen) < STEPS  # steps served from the cache
        if "resampler" in chosen:
            assert len({call["tokens"] for call in seen}) > 1  # some steps at a lower resolution
        entered = list(seen)
        assert same(run(pipe, words(length), entry=pipe), through_entry)  # called as pipe(...): the same run
        assert seen[len(entered):] == entered
    assert untrimmed == {512}

    smashed.destroy()
    for length, expected in plain.items():
        assert same(run(pipe, words(length)), expected)
    run(pipe, words(3))  # the run `before` was taken after: a run leaves its own state on the pipeline
    assert_same_state(snapshot(pipe), before)


def test_the_trimmer_is_refused_over_a_helper_applied_after_it():
    pipe = tiny_flux_text_pipeline()
    cached = SmashConfig()
    cached["cacher"] = "periodic"
    smash(pipe, cached)
    state = snapshot(pipe)
    view = SmashConfigPrefixWrapper(configured(pipe, {}), "prompt_trim_")
    with pytest.raises(ValueError, match="already carries a veltix cache driver .*applied after the prompt trimmer"):
        PaddingPruner()._apply(pipe, view)
    assert_same_state(snapshot(pipe), state)
