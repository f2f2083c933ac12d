"""The lifecycle table: one row per registered algorithm (and per cache driver it can attach), with the tiny
model it runs on, one run of that model, what its undo leaves in place, and how to make its apply fail after
it began changing the model. Also what the rows are compared by: a snapshot of everything a smash could
change, and run results."""

from __future__ import annotations

import hashlib
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Callable

import numpy as np
import pytest
import torch

from fixtures.causal_lm import TEXT_RECORDS, tiny_llama, tiny_tokenizer
from fixtures.pipelines import (
    flux_call_kwargs,
    sd_call_kwargs,
    tiny_ddpm_pipeline,
    tiny_flux_pipeline,
    tiny_flux_text_pipeline,
    tiny_sd_pipeline,
)
from fixtures.text_pipelines import SD_RUN_KWARGS, caption_datamodule, tiny_text_sd_pipeline
from velto.config.smash_config import SmashConfig

STEPS = 8


def flux_run(pipe: Any) -> Any:
    return pipe.__call__(**flux_call_kwargs(STEPS))[0]


def sd_run(pipe: Any) -> Any:
    return pipe.__call__(**sd_call_kwargs(STEPS))[0]


def prompt_run(pipe: Any, prompt: str = "a cat on the mat") -> Any:
    with torch.no_grad():
        return pipe.__call__(
            prompt=prompt, height=16, width=16, num_inference_steps=2, output_type="latent",
            generator=torch.Generator().manual_seed(0),
        ).images


def images_run(pipe: Any) -> Any:
    return pipe.__call__(num_inference_steps=2, generator=torch.Generator().manual_seed(0)).images


def sd_images_run(pipe: Any) -> Any:
    with torch.no_grad():
        return pipe.__call__(**{**sd_call_kwargs(2), "output_type": "pil"}).images


def sd_prompt_run(pipe: Any) -> Any:
    with torch.no_grad():
        return pipe.__call__(prompt="a red cat", generator=torch.Generator().manual_seed(0), **SD_RUN_KWARGS).images


def module_run(model: Any) -> Any:
    with torch.no_grad():
        return model(torch.linspace(-1, 1, 3 * 64).reshape(3, 64))


def lm_run(model: Any) -> Any:
    with torch.no_grad():
        return model(tiny_tokenizer()(TEXT_RECORDS[:2], padding=True, return_tensors="pt").input_ids).logits


class Mlp(torch.nn.Module):
    """64-wide linear layers, as FP-Quant's Hadamard groups need."""

    def __init__(self) -> None:
        super().__init__()
        self.fc1 = torch.nn.Linear(64, 64)
        self.act = torch.nn.GELU()
        self.fc2 = torch.nn.Linear(64, 64)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.fc2(self.act(self.fc1(x)))


def mlp() -> Mlp:
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(0)
        return Mlp()


class AutoregressiveModel(Mlp):
    """Stands for a Janus model: ZipAR's generator is a stand-in that acts on nothing but its flag."""


# ------------------------------------------------------------------------------------------------
# What a row needs attached or faked before its smash


UPSCALER_WEIGHTS = b"x4plus weights"


class Upsampler:
    """Enlarges every pixel to a 4x4 block (the real upscaler's libraries are not installed here)."""

    def __init__(self, **kwargs: Any) -> None:
        self.kwargs = {key: value for key, value in kwargs.items() if key != "model"}

    def enhance(self, array: Any) -> Any:
        return np.repeat(np.repeat(array, 4, axis=0), 4, axis=1), "mode"


def upscaling_libraries(model: Any, config: SmashConfig, request: Any) -> None:
    import veltix.algorithms.enhancers.upscale as upscale
    from veltix.algorithms.enhancers.upscale import RealESRGANEnhancer

    def load_file_from_url(url: str, model_dir: str, progress: bool) -> str:
        path = Path(model_dir, url.rsplit("/", 1)[1])
        path.write_bytes(UPSCALER_WEIGHTS)
        return str(path)

    packages = {"RealESRGANer": Upsampler, "RRDBNet": lambda **kwargs: "network",
                "load_file_from_url": load_file_from_url}
    monkeypatch = request.getfixturevalue("monkeypatch")
    monkeypatch.setattr(RealESRGANEnhancer, "import_algorithm_packages", lambda self: packages)
    monkeypatch.setattr(upscale, "WEIGHTS_URL", "http://127.0.0.1:9/weights/RealESRGAN_x4plus.pth")
    monkeypatch.setattr(upscale, "WEIGHTS_SHA256", hashlib.sha256(UPSCALER_WEIGHTS).hexdigest())


def janus_check(model: Any, config: SmashConfig, request: Any) -> None:
    import veltix.algorithms.decoding.row_parallel_decoding as zipar

    request.getfixturevalue("monkeypatch").setattr(
        zipar, "is_janus_llamagen_ar", lambda model: isinstance(model, AutoregressiveModel))


def fp4_kernels(model: Any, config: SmashConfig, request: Any) -> None:
    """FP-Quant's kernels run in triton's interpreter: one launch configuration is enough."""
    from fp_quant.module.triton import mxfp4, nvfp4

    for kernel in (mxfp4.mxfp4_forward_kernel, nvfp4.nvfp4_forward_kernel):
        request.getfixturevalue("monkeypatch").setattr(kernel, "configs", kernel.configs[:1])


def prompt_tokenizer(model: Any, config: SmashConfig, request: Any) -> None:
    config.add_tokenizer(model.tokenizer_2)


def captions(model: Any, config: SmashConfig, request: Any) -> None:
    config.datamodule = caption_datamodule(image_size=32)


def distillation_records(model: Any, config: SmashConfig, request: Any) -> None:
    config.datamodule = request.getfixturevalue("distillation_records")


def text_records(model: Any, config: SmashConfig, request: Any) -> None:
    import datasets

    dataset = datasets.Dataset.from_dict({"text": TEXT_RECORDS})
    config.add_tokenizer(tiny_tokenizer())
    config.datamodule = SimpleNamespace(train_dataloader=lambda **kwargs: SimpleNamespace(dataset=dataset))


# ------------------------------------------------------------------------------------------------
# Failures part-way through an apply


class Injected(RuntimeError):
    pass


def fail_after(module: str, cls: str, method: str = "enable") -> Callable[[Any], None]:
    """Runs `cls.method` to its end, then fails: whatever it installed must be taken out again."""

    def inject(monkeypatch: Any) -> None:
        import importlib

        owner = getattr(importlib.import_module(module), cls)
        original = getattr(owner, method)

        def failing(self: Any, *args: Any, **kwargs: Any) -> Any:
            original(self, *args, **kwargs)
            raise Injected("injected failure")

        monkeypatch.setattr(owner, method, failing)

    return inject


def fail_second_fp4_layer(monkeypatch: Any) -> None:
    """The second layer's exchange fails after its FP4 layer was set in place: the first stays exchanged."""
    from veltix.algorithms.quantization import float4_quant

    exchange = float4_quant.quantize_linear_layer_fp4

    def failing(parent: Any, child_name: str, **kwargs: Any) -> Any:
        exchange(parent, child_name, **kwargs)
        if child_name == "fc2":
            raise Injected("injected failure")

    monkeypatch.setattr(float4_quant, "quantize_linear_layer_fp4", failing)


def fail_finetuner(module: str, cls: str) -> Callable[[Any], None]:
    """The recoverer's finetuner fails after the adapters were activated."""

    def inject(monkeypatch: Any) -> None:
        import importlib

        def failing(*args: Any, **kwargs: Any) -> Any:
            raise Injected("injected failure")

        monkeypatch.setattr(getattr(importlib.import_module(module), cls), "finetune", staticmethod(failing))

    return inject


# ------------------------------------------------------------------------------------------------
# The table

DRIVER = fail_after("veltix.algorithms.caching.helper.step_driver", "StepDriver")
RESAMPLER = fail_after("veltix.algorithms.resampling.resampler", "Resampler")
FINETUNERS = "veltix.algorithms.recovery.finetuners."


@dataclass(frozen=True)
class Case:
    algorithm: str
    build: Callable[[], Any]
    run: Callable[[Any], Any]
    fail: Callable[[Any], None]
    settings: dict[str, Any] = field(default_factory=dict)
    prepare: Callable[[Any, SmashConfig, Any], None] | None = None
    # What undo leaves in place, as its warning names it; None: undo is exact.
    in_place: str | None = None
    # column -> why that column is expected to fail until other work is merged
    pending: dict[str, str] = field(default_factory=dict)
    variant: str = ""
    # Algorithms of other groups applied in the same smash (with their defaults): what users combine.
    along: tuple[str, ...] = ()

    @property
    def id(self) -> str:
        name = "+".join(self.along + (self.algorithm,))
        return f"{name}-{self.variant}" if self.variant else name


def recoverer(name: str, task: str) -> Case:
    if task == "text_to_text":
        build, run, prepare, finetuner = tiny_llama, lm_run, text_records, ("causal_lm_finetuner", "CausalLmFinetuner")
    elif task == "distillation":
        build, run, prepare, finetuner = tiny_text_sd_pipeline, sd_prompt_run, distillation_records, (
            "denoiser_distiller", "DenoiserDistiller")
    else:
        build, run, prepare, finetuner = tiny_text_sd_pipeline, sd_prompt_run, captions, (
            "denoiser_finetuner", "DenoiserFinetuner")
    return Case(name, build, run, fail_finetuner(FINETUNERS + finetuner[0], finetuner[1]),
                settings={"num_epochs": 1}, prepare=prepare, in_place=f"adapters trained by {name}")


CASES = [
    Case("periodic", tiny_flux_pipeline, flux_run, DRIVER),
    Case("periodic", tiny_flux_pipeline, flux_run, DRIVER, {"cache_mode": "taylor"}, variant="taylor"),
    Case("periodic", tiny_sd_pipeline, sd_run, DRIVER, {"cache_mode": "ab"}, variant="ab-sd"),
    Case("periodic", tiny_flux_pipeline, flux_run, DRIVER, {"cache_mode": "midpoint"}, variant="midpoint"),
    Case("adaptive", tiny_flux_pipeline, flux_run, DRIVER, {"threshold": 0.2}),
    Case("auto", tiny_sd_pipeline, sd_run, DRIVER),
    Case("auto", tiny_flux_pipeline, flux_run, DRIVER, {"cache_mode": "midpoint"}, variant="midpoint"),
    Case("taylor", tiny_flux_pipeline, flux_run, DRIVER),
    Case("taylor_auto", tiny_sd_pipeline, sd_run, DRIVER),
    Case("block_caching", tiny_flux_pipeline, flux_run,
         fail_after("veltix.algorithms.caching.block_caching", "FluxStepDriver")),
    Case("progressive_resolution", tiny_flux_pipeline, flux_run, RESAMPLER),
    Case("bottleneck", tiny_flux_pipeline, flux_run, RESAMPLER),
    Case("prompt_trim", tiny_flux_text_pipeline, prompt_run,
         fail_after("veltix.algorithms.pruning.prompt_trim", "PromptTrimHelper"), prepare=prompt_tokenizer),
    Case("realesrgan_upscale", tiny_ddpm_pipeline, images_run,
         fail_after("veltix.algorithms.enhancers.upscale", "UpscaleHelper"), prepare=upscaling_libraries),
    # Its image processor's `postprocess` is watched too.
    Case("realesrgan_upscale", tiny_sd_pipeline, sd_images_run,
         fail_after("veltix.algorithms.enhancers.upscale", "UpscaleHelper"), prepare=upscaling_libraries,
         variant="sd"),
    Case("zipar", AutoregressiveModel, module_run,
         fail_after("veltix.algorithms.decoding.zipar_generator", "JanusZipARGenerator"), prepare=janus_check),
    Case("fp4", mlp, module_run, fail_second_fp4_layer, prepare=fp4_kernels,
         in_place="2 linear layers exchanged for FP4 layers by fp4"),
    recoverer("text_to_image_perp", "text_to_image"),
    recoverer("text_to_image_inplace_perp", "text_to_image"),
    recoverer("text_to_image_lora", "text_to_image"),
    recoverer("text_to_text_perp", "text_to_text"),
    recoverer("text_to_text_inplace_perp", "text_to_text"),
    recoverer("text_to_text_lora", "text_to_text"),
    recoverer("text_to_image_distill_perp", "distillation"),
    recoverer("text_to_image_distillation_inplace_perp", "distillation"),
    recoverer("text_to_image_distillation_lora", "distillation"),
    # Combinations, each failing in its last helper's enable: the helpers applied before it go too.
    Case("progressive_resolution", tiny_flux_pipeline, flux_run, RESAMPLER, along=("periodic",)),
    Case("bottleneck", tiny_flux_pipeline, flux_run, RESAMPLER, along=("auto",)),
    Case("bottleneck", tiny_flux_pipeline, flux_run, RESAMPLER, {"downsampling_fraction": 0.5}, along=("periodic",),
         variant="half"),
    Case("progressive_resolution", tiny_flux_text_pipeline, prompt_run, RESAMPLER, prepare=prompt_tokenizer,
         along=("prompt_trim", "periodic")),
    Case("realesrgan_upscale", tiny_ddpm_pipeline, images_run,
         fail_after("veltix.algorithms.enhancers.upscale", "UpscaleHelper"), prepare=upscaling_libraries,
         along=("periodic",)),
]
# Registered, but not run here.
EXCLUDED = {"ring_attn": "ring attention runs one process per device joined to a process group (tests/transforms/"
                         "test_ring.py starts them); a single test process has none"}

PARAMS = [pytest.param(case, id=case.id) for case in CASES] + [
    pytest.param(None, id=name, marks=pytest.mark.skip(reason=reason)) for name, reason in EXCLUDED.items()
]


def configured(case: Case, model: Any, request: Any) -> SmashConfig:
    """A configuration choosing the row's algorithm with its settings, and what the algorithm needs attached."""
    from veltix.algorithms.registry import VELTIX_ALGORITHMS

    config = SmashConfig()
    for name in case.along + (case.algorithm,):
        config[VELTIX_ALGORITHMS[name].algorithm_group] = name
    for short, value in case.settings.items():
        config[f"{case.algorithm}_{short}"] = value
    if case.prepare is not None:
        case.prepare(model, config, request)
    return config


def expect_pending(case: Case, column: str, request: Any) -> None:
    if column in case.pending:
        request.applymarker(pytest.mark.xfail(reason=case.pending[column], strict=False))


# ------------------------------------------------------------------------------------------------
# Comparisons


def parts(model: Any) -> dict[str, Any]:
    """The model and its parts: a pipeline's components, each module's submodules."""
    found = {"model": model}
    if not isinstance(model, torch.nn.Module):
        found.update({name: c for name, c in getattr(model, "components", {}).items() if c is not None})
    for name, part in list(found.items()):
        if isinstance(part, torch.nn.Module):
            found.update({f"{name}.{inner}": module for inner, module in part.named_modules() if inner})
    return found


PLAIN = (bool, int, float, complex, str, bytes, type(None), torch.dtype, torch.device)


def _fingerprint(value: Any) -> Any:
    """What an attribute's value is compared by: tensors and arrays by value (a module's `_parameters` and
    `_buffers` included), plain values and containers of them by value, anything else (callables, modules,
    helpers) by identity."""
    if isinstance(value, torch.Tensor):
        return ("tensor", value.detach().clone())
    if isinstance(value, np.ndarray):
        return ("array", value.copy())
    if isinstance(value, PLAIN):
        return ("value", value)
    if type(value) in (list, tuple) or isinstance(value, dict):
        items = value.items() if isinstance(value, dict) else enumerate(value)
        return (type(value), {key: _fingerprint(item) for key, item in items})
    return ("identity", id(value))


def _equal(a: Any, b: Any) -> bool:
    if type(a) is not type(b):
        return False
    if isinstance(a, torch.Tensor):
        return a.shape == b.shape and a.dtype == b.dtype and torch.equal(a, b)
    if isinstance(a, np.ndarray):
        return a.shape == b.shape and np.array_equal(a, b)
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(_equal(a[key], b[key]) for key in a)
    if isinstance(a, tuple):
        return len(a) == len(b) and all(_equal(x, y) for x, y in zip(a, b))
    return a == b or (a != a and b != b)  # NaN equals NaN here


def snapshot(model: Any) -> dict[str, Any]:
    """Everything a smash could change: every instance attribute of the model and its parts (callables and other
    objects by identity, tensors, arrays and plain values by value: a module's parameters and buffers are among
    them), each module's identity, class and mode, and every parameter's trainability."""
    found = parts(model)
    return {
        "attributes": {where: {key: _fingerprint(value) for key, value in vars(obj).items()}
                       for where, obj in found.items() if hasattr(obj, "__dict__")},
        "modules": {where: (id(obj), type(obj), obj.training) for where, obj in found.items()
                    if isinstance(obj, torch.nn.Module)},
        "parameters": {f"{where}.{name}": p.requires_grad
                       for where, obj in found.items() if isinstance(obj, torch.nn.Module)
                       for name, p in obj.named_parameters(recurse=False)},
    }


def assert_same_state(after: dict[str, Any], before: dict[str, Any]) -> None:
    assert after["attributes"].keys() == before["attributes"].keys()
    for where, attributes in before["attributes"].items():
        assert after["attributes"][where].keys() == attributes.keys(), where
        for key, value in attributes.items():
            assert _equal(after["attributes"][where][key], value), f"{where}.{key}"
    assert after["modules"] == before["modules"]
    assert after["parameters"] == before["parameters"]


def same(a: Any, b: Any) -> bool:
    """Whether two run results are equal: tensors exactly, images pixel for pixel."""
    if isinstance(a, torch.Tensor):
        return isinstance(b, torch.Tensor) and torch.equal(a, b)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if hasattr(a, "size") and hasattr(a, "mode"):  # an image
        return a.size == b.size and np.array_equal(np.array(a), np.array(b))
    return a == b
