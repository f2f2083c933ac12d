"""A trained reference model for the quality benchmarks, and a judge of what it draws.

The model: a small FLUX transformer trained by rectified flow matching on the handwritten digits that
ship inside scikit-learn (`load_digits`: 1,797 images of 8x8 pixels, 10 classes), nothing downloaded.
Each digit is upsampled to the model's side (`--size`: 16x16, 64 tokens; or 32x32, 256 tokens) and mapped
into the FLUX pipeline's latent layout by a fixed invertible affine map (standardised pixels, one latent
channel, packed 2x2 into tokens of 4 channels), so that `FluxPipeline(vae=None, ..., output_type="latent")`
runs it and `images` turns its latents back into digits. It is class-conditioned through
`prompt_embeds`/`pooled_prompt_embeds`: one fixed random embedding per class. 40 % of the training batches
are at lower sides (16 px: 6 to 14; 32 px: 8 to 28), as a model meant for several resolutions is trained,
so that resampling's low-resolution steps draw whole digits too. A fifth of the digits (stratified,
seeded) is held out; training never sees it.

The 32-pixel model exists for resampling: at 16 pixels its half-size stage draws 8x8 digits on 16 tokens,
and on 64 tokens a step costs about the same at any size; at 32 pixels a half-size stage holds the 16x16
digit of the small model, and a step's cost grows with its tokens (less than in proportion: a quarter
of the tokens takes about 0.6 of the time on this model).

The judge: a support-vector classifier trained on the training split (judged on the held-out split, where
it must reach 95 %), and the Frechet distance between generated and held-out digits over the 64 pixels of
the 8x8 images (numpy and scipy). Generated digits are judged after averaging them back to 8x8; the real
ones go through the same upsampling (to the model's side) and averaging.

Training is seeded and deterministic for one thread count; the weights are cached under bench/.cache/
(keyed by a hash of the training settings, the thread count and the library versions), so only the first
run trains. Run on its own, the script trains or loads the model and prints how well plain sampling does.

    python bench/trained.py [--quick] [--size 16|32] [--threads N] [--samples N] [--steps N]
"""

from __future__ import annotations

import argparse
import dataclasses
import hashlib
import json
import math
import os
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import scipy
import scipy.linalg
import sklearn
import torch
import torch.nn.functional as F
import transformers.utils.logging
from safetensors.torch import load_file, save_file
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split
from sklearn.svm import SVC
from tqdm import tqdm

transformers.utils.logging.set_verbosity_error()  # no notes about optional image processors

import diffusers  # noqa: E402
from diffusers import FlowMatchEulerDiscreteScheduler, FluxPipeline, FluxTransformer2DModel  # noqa: E402

CACHE = Path(__file__).resolve().parent / ".cache"
CLASSES = 10
DIGIT = 8  # the data set's images are DIGIT x DIGIT, pixel values 0..16
MAX_PIXEL = 16.0
VAE_FACTOR = 8  # the pipeline's `vae_scale_factor` without a VAE: `height`/`width` are 8 x the image side
# Training threads: at most 4 (whatever the caller samples with); part of the cache key, since the
# trained weights differ in their last bits from one thread count to another.
TRAIN_THREADS = min(4, os.cpu_count() or 1)
JUDGE_FLOOR = 0.95
# Bump when the training recipe changes in a way the settings do not show.
RECIPE = 1


@dataclass(frozen=True)
class Settings:
    """What the trained weights depend on (with the library versions and the thread count)."""

    num_layers: int = 2
    num_single_layers: int = 4
    num_attention_heads: int = 4
    attention_head_dim: int = 32
    text_dim: int = 32
    text_tokens: int = 4
    train_steps: int = 2500
    batch: int = 64
    learning_rate: float = 1e-3
    warmup_steps: int = 100
    ema_decay: float = 0.999
    test_fraction: float = 0.2
    # Image sides trained besides IMAGE (latent sides must be even), so that the model draws whole digits
    # at the lower resolutions resampling runs at; IMAGE takes `full_share` of the training steps.
    lower_sides: tuple[int, ...] = (6, 8, 10, 12, 14)
    full_share: float = 0.6
    seed: int = 0
    image: int = 16  # the model's images are image x image pixels (even: the latent is packed 2x2)

    @property
    def pipeline_size(self) -> int:
        """The `height`/`width` the pipeline is called with."""
        return self.image * VAE_FACTOR


# Fields added after weights were first cached, with the value those weights were trained with: a field at
# that value stays out of the cache key, so the weights cached before it existed are still found.
LATER_FIELDS = {"image": 16}

# The trained models by image side. The 32-pixel one trains at every side its resampling stages run at
# (0.25 to 0.875 of 32, in whole tokens of 2 pixels); a full-size step of it costs about 5x one of the
# small model, so it takes half the batch over more steps to stay within about 30 minutes on 4 threads.
SIZES = {
    16: Settings(),
    32: Settings(image=32, lower_sides=(8, 12, 16, 20, 24, 28), batch=32, train_steps=3000),
}
TINY = dict(num_layers=1, num_single_layers=1, num_attention_heads=2, attention_head_dim=16, train_steps=20)
# Quick mode's models only show that every step runs: a tiny transformer trained for a few steps.
QUICK_SIZES = {
    16: dataclasses.replace(SIZES[16], **TINY),
    32: dataclasses.replace(SIZES[32], **TINY, batch=8, lower_sides=(16,)),
}
QUICK = QUICK_SIZES[16]


def settings_for(size: int, quick: bool) -> Settings:
    return (QUICK_SIZES if quick else SIZES)[size]


# ----------------------------------------------------------------------------------------------
# Data: the digits, their split, and the map between images and the pipeline's latents.


@dataclass
class Digits:
    train_images: np.ndarray  # [n, 8, 8], 0..16
    train_labels: np.ndarray
    test_images: np.ndarray
    test_labels: np.ndarray


def digits(settings: Settings) -> Digits:
    data = load_digits()
    split = train_test_split(
        data.images, data.target, test_size=settings.test_fraction, random_state=settings.seed, stratify=data.target
    )
    train_images, test_images, train_labels, test_labels = split
    return Digits(train_images, train_labels, test_images, test_labels)


def upsample(images: np.ndarray, side: int) -> torch.Tensor:
    """8x8 digits (0..16) as [n, 1, side, side] images in 0..1 (antialiased when that is smaller)."""
    small = torch.as_tensor(images, dtype=torch.float32).unsqueeze(1) / MAX_PIXEL
    return F.interpolate(small, size=(side, side), mode="bilinear", align_corners=False, antialias=True)


def judge_pixels(images: torch.Tensor) -> np.ndarray:
    """[n, 1, side, side] images in 0..1 (side a multiple of 8) as the judge sees them: [n, 64], 8x8
    averages in 0..16."""
    small = F.avg_pool2d(images.float().clamp(0.0, 1.0), images.shape[-1] // DIGIT)
    return (small.reshape(len(images), -1) * MAX_PIXEL).double().numpy()


class LatentMap:
    """The fixed invertible affine map between images and packed latents: standardise the pixels
    (by the training split's mean and deviation), take them as the one latent channel, pack 2x2.
    `side` is the side of the images a pipeline run returns."""

    def __init__(self, mean: float, std: float, side: int) -> None:
        self.mean, self.std, self.side = mean, std, side

    def latents(self, images: torch.Tensor) -> torch.Tensor:
        """[n, 1, side, side] images as [n, (side / 2)^2, 4] packed latents."""
        side = images.shape[-1]
        standard = (images - self.mean) / self.std
        return FluxPipeline._pack_latents(standard, len(images), 1, side, side)

    def images(self, latents: torch.Tensor) -> torch.Tensor:
        size = self.side * VAE_FACTOR
        standard = FluxPipeline._unpack_latents(latents.float(), size, size, VAE_FACTOR)
        return standard * self.std + self.mean


def class_embeddings(settings: Settings) -> tuple[torch.Tensor, torch.Tensor]:
    """(prompt embeddings [10, tokens, dim], pooled embeddings [10, dim]): fixed, one per class."""
    generator = torch.Generator().manual_seed(settings.seed + 1)
    prompt = torch.randn(CLASSES, settings.text_tokens, settings.text_dim, generator=generator)
    pooled = torch.randn(CLASSES, settings.text_dim, generator=generator)
    return prompt, pooled


# ----------------------------------------------------------------------------------------------
# The model and its training.


def transformer(settings: Settings) -> FluxTransformer2DModel:
    head_dim = settings.attention_head_dim
    return FluxTransformer2DModel(
        patch_size=1,
        in_channels=4,
        num_layers=settings.num_layers,
        num_single_layers=settings.num_single_layers,
        attention_head_dim=head_dim,
        num_attention_heads=settings.num_attention_heads,
        joint_attention_dim=settings.text_dim,
        pooled_projection_dim=settings.text_dim,
        axes_dims_rope=(head_dim // 4, head_dim * 3 // 8, head_dim * 3 // 8),
    )


def latent_pipeline(model: FluxTransformer2DModel) -> FluxPipeline:
    """A FLUX pipeline around `model` without VAE and text encoders: it runs on prompt embeddings and
    returns latents."""
    pipe = FluxPipeline(
        scheduler=FlowMatchEulerDiscreteScheduler(),
        vae=None,
        text_encoder=None,
        tokenizer=None,
        text_encoder_2=None,
        tokenizer_2=None,
        transformer=model,
    )
    pipe.set_progress_bar_config(disable=True)
    return pipe


def cache_key(settings: Settings, threads: int) -> str:
    fields = {name: value for name, value in dataclasses.asdict(settings).items() if LATER_FIELDS.get(name, ...) != value}
    described = dict(
        fields,
        recipe=RECIPE,
        threads=threads,
        torch=torch.__version__,
        diffusers=diffusers.__version__,
        numpy=np.__version__,
        sklearn=sklearn.__version__,
    )
    return hashlib.sha256(json.dumps(described, sort_keys=True).encode()).hexdigest()[:16]


def train(settings: Settings, data: Digits, latent_map: LatentMap, progress: bool = True) -> dict[str, torch.Tensor]:
    """Rectified flow matching: the transformer predicts noise - data at x = (1 - s) data + s noise,
    s uniform in [0, 1] (the pipeline's sigma, which it passes as the timestep). Each batch is at one
    image side: the model's, or one of the lower sides. Returns the weights' exponential moving average."""
    torch.manual_seed(settings.seed)
    model = transformer(settings)
    model.train()
    ema = {name: value.detach().clone() for name, value in model.state_dict().items()}
    prompt, pooled = class_embeddings(settings)
    sides = settings.lower_sides + (settings.image,)
    latents = {side: latent_map.latents(upsample(data.train_images, side)) for side in sides}
    img_ids = {side: FluxPipeline._prepare_latent_image_ids(1, side // 2, side // 2, "cpu", torch.float32)
               for side in sides}
    labels = torch.as_tensor(data.train_labels)
    txt_ids = torch.zeros(settings.text_tokens, 3)
    optimizer = torch.optim.AdamW(model.parameters(), lr=settings.learning_rate, weight_decay=0.0)

    def rate(step: int) -> float:  # linear warm-up, then cosine decay to zero
        if step < settings.warmup_steps:
            return (step + 1) / settings.warmup_steps
        done = (step - settings.warmup_steps) / max(1, settings.train_steps - settings.warmup_steps)
        return 0.5 * (1 + math.cos(math.pi * done))

    schedule = torch.optim.lr_scheduler.LambdaLR(optimizer, rate)
    generator = torch.Generator().manual_seed(settings.seed + 2)
    description = f"training the {settings.image}-pixel digit model"
    bar = tqdm(range(settings.train_steps), desc=description, disable=not progress, leave=False)
    for step in bar:
        side = settings.image
        if settings.lower_sides and torch.rand((), generator=generator) >= settings.full_share:
            side = settings.lower_sides[torch.randint(len(settings.lower_sides), (), generator=generator)]
        batch = torch.randint(len(labels), (settings.batch,), generator=generator)
        clean, classes = latents[side][batch], labels[batch]
        noise = torch.randn(clean.shape, generator=generator)
        sigma = torch.rand(settings.batch, generator=generator)
        noisy = (1 - sigma[:, None, None]) * clean + sigma[:, None, None] * noise
        predicted = model(
            hidden_states=noisy,
            encoder_hidden_states=prompt[classes],
            pooled_projections=pooled[classes],
            timestep=sigma,
            img_ids=img_ids[side],
            txt_ids=txt_ids,
            return_dict=False,
        )[0]
        loss = F.mse_loss(predicted, noise - clean)
        optimizer.zero_grad(set_to_none=True)
        loss.backward()
        optimizer.step()
        schedule.step()
        decay = min(settings.ema_decay, (1 + step) / (10 + step))
        with torch.no_grad():
            for name, value in model.state_dict().items():
                ema[name].mul_(decay).add_(value.detach(), alpha=1 - decay)
        if step % 50 == 0:
            bar.set_postfix(loss=f"{loss.item():.3f}")
    return ema


# ----------------------------------------------------------------------------------------------
# The judge.


def frechet_distance(features: np.ndarray, reference: np.ndarray) -> float:
    """Frechet distance between Gaussians fitted to two sets of feature rows."""
    mean_a, mean_b = features.mean(axis=0), reference.mean(axis=0)
    cov_a, cov_b = np.cov(features, rowvar=False), np.cov(reference, rowvar=False)
    root = scipy.linalg.sqrtm(cov_a @ cov_b)
    if np.iscomplexobj(root):
        root = root.real  # rounding leaves a tiny imaginary part
    return float(np.sum((mean_a - mean_b) ** 2) + np.trace(cov_a + cov_b - 2 * root))


class Judge:
    """A digit classifier fitted on the training split, and the held-out digits' pixels."""

    def __init__(self, data: Digits, side: int) -> None:
        self.classifier = SVC(gamma="scale")
        self.classifier.fit(judge_pixels(upsample(data.train_images, side)), data.train_labels)
        self.test_pixels = judge_pixels(upsample(data.test_images, side))
        self.accuracy = float(self.classifier.score(self.test_pixels, data.test_labels))
        if self.accuracy < JUDGE_FLOOR:
            raise RuntimeError(f"the judge reaches only {self.accuracy:.1%} on the held-out digits")

    def score(self, images: torch.Tensor, labels: np.ndarray) -> tuple[float, float]:
        """(share of `images` the classifier labels as requested, Frechet distance to the held-out digits)."""
        pixels = judge_pixels(images)
        accuracy = float(np.mean(self.classifier.predict(pixels) == labels))
        return accuracy, frechet_distance(pixels, self.test_pixels)


# ----------------------------------------------------------------------------------------------
# The reference: trained (or cached) weights, pipelines on them, the sampling call and the judge.


class Reference:
    def __init__(self, settings: Settings, threads: int = TRAIN_THREADS, progress: bool = True) -> None:
        self.settings = settings
        self.data = digits(settings)
        train_images = upsample(self.data.train_images, settings.image)
        self.latent_map = LatentMap(float(train_images.mean()), float(train_images.std()), settings.image)
        self.prompt, self.pooled = class_embeddings(settings)
        self.judge = Judge(self.data, settings.image)
        self.path = CACHE / f"digits-{cache_key(settings, threads)}.safetensors"
        self.train_seconds = None
        if self.path.exists():
            self.weights = load_file(self.path)
        else:
            previous = torch.get_num_threads()
            torch.set_num_threads(threads)
            try:
                start = time.perf_counter()
                self.weights = train(settings, self.data, self.latent_map, progress)
                self.train_seconds = time.perf_counter() - start
            finally:
                torch.set_num_threads(previous)
            CACHE.mkdir(exist_ok=True)
            temporary = self.path.with_suffix(f".{os.getpid()}.partial")
            save_file(self.weights, temporary, metadata={"settings": json.dumps(dataclasses.asdict(settings))})
            os.replace(temporary, self.path)  # a reader never sees half a file

    def pipeline(self) -> FluxPipeline:
        """A new pipeline on a new copy of the trained transformer."""
        model = transformer(self.settings)
        model.load_state_dict(self.weights)
        model.eval()
        return latent_pipeline(model)

    @staticmethod
    def labels(samples: int) -> np.ndarray:
        """The class of each sample: `samples` per class, class by class."""
        return np.repeat(np.arange(CLASSES), samples)

    def call_kwargs(self, samples: int, steps: int) -> dict[str, Any]:
        """The arguments of a run drawing `samples` per class (one batch, one noise seed per sample)."""
        labels = torch.as_tensor(self.labels(samples))
        return dict(
            prompt_embeds=self.prompt[labels],
            pooled_prompt_embeds=self.pooled[labels],
            height=self.settings.pipeline_size,
            width=self.settings.pipeline_size,
            num_inference_steps=steps,
            output_type="latent",
        )

    @staticmethod
    def generators(samples: int, first: int = 0) -> list[torch.Generator]:
        """Sample i of every class starts from the noise of seed first + i: a row of a grid shares its seeds."""
        return [torch.Generator().manual_seed(first + i) for _ in range(CLASSES) for i in range(samples)]

    def score(self, latents: torch.Tensor, samples: int) -> tuple[float, float]:
        return self.judge.score(self.latent_map.images(latents), self.labels(samples))

    def real_floor(self, samples: int, draws: int = 5) -> tuple[float, list[float]]:
        """The judge's scores of as many training digits as a run draws: what a model that reproduced
        its training data would score. (Accuracy of the first draw, Frechet distance of each of `draws`
        draws, whose spread is the noise of the distance at this sample size.)"""
        rng = np.random.default_rng(self.settings.seed)
        accuracy, distances = math.nan, []
        for draw in range(draws):
            pick = rng.choice(len(self.data.train_images), CLASSES * samples, replace=False)
            images = upsample(self.data.train_images[pick], self.settings.image)
            score = self.judge.score(images, self.data.train_labels[pick])
            accuracy = score[0] if draw == 0 else accuracy
            distances.append(score[1])
        return accuracy, distances


def add_size_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--size", type=int, choices=sorted(SIZES), default=16, help="the digit model's image side in pixels (default 16)"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a tiny model trained for a few steps")
    add_size_argument(parser)
    parser.add_argument(
        "--threads",
        type=int,
        default=None,
        help=f"torch threads of sampling (default {TRAIN_THREADS}, 2 with --quick; training: {TRAIN_THREADS})",
    )
    parser.add_argument("--samples", type=int, default=None, help="samples per class (default 20; 2 with --quick)")
    parser.add_argument("--steps", type=int, default=None, help="denoising steps (default 28; 8 with --quick)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads or (min(2, TRAIN_THREADS) if args.quick else TRAIN_THREADS))
    settings = settings_for(args.size, args.quick)
    samples = args.samples or (2 if args.quick else 20)
    steps = args.steps or (8 if args.quick else 28)

    reference = Reference(settings)
    seconds = reference.train_seconds
    trained = "loaded from the cache" if seconds is None else f"trained in {seconds:.0f} s"
    print(f"digit model: {reference.path.name}, {trained}")
    print(f"judge: {reference.judge.accuracy:.1%} on {len(reference.data.test_labels)} held-out digits")
    print()
    print(f"{'run':<20}{'samples':>8}{'accuracy %':>11}{'FD':>8}")
    pipe = reference.pipeline()
    latents = pipe(generator=reference.generators(samples), **reference.call_kwargs(samples, steps))[0]
    accuracy, distance = reference.score(latents, samples)
    print(f"{f'plain {steps} steps':<20}{CLASSES * samples:>8}{accuracy * 100:>11.1f}{distance:>8.2f}")
    accuracy, distances = reference.real_floor(samples, draws=1)
    print(f"{'training digits':<20}{CLASSES * samples:>8}{accuracy * 100:>11.1f}{distances[0]:>8.2f}")


if __name__ == "__main__":
    main()
