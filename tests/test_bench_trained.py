"""The quality benchmark's measuring parts: the map between digit images and the FLUX pipeline's
latents, and the Frechet distance. A fault in either would skew every figure without failing a run."""

import dataclasses
import sys
from pathlib import Path

import numpy as np
import pytest
import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))

import trained  # noqa: E402


@pytest.mark.parametrize("size", sorted(trained.SIZES))
def test_pipeline_latents_map_back_to_the_images_they_start_from(size):
    # A transformer whose output projection is zero predicts no motion: the pipeline hands back the
    # latents it was given, so the map's inverse must give back the images, pixel for pixel, at every
    # model side (the unpacking must use the side the pipeline was called with).
    settings = trained.settings_for(size, quick=True)
    data = trained.digits(settings)
    images = trained.upsample(data.test_images[:3], size)
    latent_map = trained.LatentMap(0.3, 0.4, size)
    model = trained.transformer(settings)
    torch.nn.init.zeros_(model.proj_out.weight)
    torch.nn.init.zeros_(model.proj_out.bias)
    pipe = trained.latent_pipeline(model)
    prompt, pooled = trained.class_embeddings(settings)
    latents = pipe(
        prompt_embeds=prompt[:3], pooled_prompt_embeds=pooled[:3], latents=latent_map.latents(images),
        height=settings.pipeline_size, width=settings.pipeline_size, num_inference_steps=2, output_type="latent",
    )[0]
    torch.testing.assert_close(latent_map.images(latents), images, atol=1e-5, rtol=0)
    assert latent_map.latents(images).shape == (3, (size // 2) ** 2, 4)
    # The judge sees every side as the data set's 8 x 8 digits, in 0..16.
    pixels = trained.judge_pixels(images)
    np.testing.assert_allclose(pixels, trained.judge_pixels(trained.upsample(data.test_images[:3], 16)), atol=0.6)
    assert pixels.shape == (3, 64)


def test_weights_are_cached_per_model_settings():
    # The 16-pixel model's key does not depend on the later `image` field, so weights cached before it
    # existed are still found; the 32-pixel model and the quick models get keys of their own.
    keys = {trained.cache_key(settings, 4) for settings in [*trained.SIZES.values(), *trained.QUICK_SIZES.values()]}
    assert len(keys) == 4
    without_image = {k: v for k, v in dataclasses.asdict(trained.SIZES[16]).items() if k != "image"}
    legacy = dataclasses.make_dataclass("Settings", list(without_image))(**without_image)
    assert trained.cache_key(legacy, 4) == trained.cache_key(trained.SIZES[16], 4)


@pytest.mark.parametrize(
    "shift, scale, expected",
    [
        (0.0, 1.0, 0.0),  # the same set
        (3.0, 1.0, 2 * 9.0),  # means 3 apart in each of 2 dimensions
        (0.0, 2.0, 2 * 1.0),  # deviations 1 and 2: (2 - 1)^2 per dimension
    ],
)
def test_frechet_distance_of_known_gaussians(shift, scale, expected):
    rng = np.random.default_rng(0)
    reference = rng.standard_normal((20000, 2))
    reference = (reference - reference.mean(0)) / reference.std(0, ddof=1)  # mean 0, covariance ~I
    moved = reference * scale + shift
    assert trained.frechet_distance(moved, reference) == pytest.approx(expected, abs=0.05)
