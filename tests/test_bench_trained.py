"""The quality benchmark's measuring parts: the map between digit images and the FLUX pipeline's
latents, and the Frechet distance. A fault in either would skew every figure without failing a run."""

import sys
from pathlib import Path

import numpy as np
import pytest
import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))

import trained  # noqa: E402


def test_pipeline_latents_map_back_to_the_images_they_start_from():
    # A transformer whose output projection is zero predicts no motion: the pipeline hands back the
    # latents it was given, so the map's inverse must give back the images, pixel for pixel.
    settings = trained.QUICK
    data = trained.digits(settings)
    images = trained.upsample(data.test_images[:3])
    latent_map = trained.LatentMap(0.3, 0.4)
    model = trained.transformer(settings)
    torch.nn.init.zeros_(model.proj_out.weight)
    torch.nn.init.zeros_(model.proj_out.bias)
    pipe = trained.latent_pipeline(model)
    prompt, pooled = trained.class_embeddings(settings)
    latents = pipe(
        prompt_embeds=prompt[:3], pooled_prompt_embeds=pooled[:3], latents=latent_map.latents(images),
        height=trained.PIPELINE_SIZE, width=trained.PIPELINE_SIZE, num_inference_steps=2, output_type="latent",
    )[0]
    torch.testing.assert_close(latent_map.images(latents), images, atol=1e-5, rtol=0)
    assert latent_map.latents(images).shape == (3, (trained.IMAGE // 2) ** 2, 4)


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
