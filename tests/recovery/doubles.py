"""Doubles for recovery tests: a configuration view over plain values, recording adapters and a
recording finetuner that a recoverer subclass hands out from `import_algorithm_packages`,
stand-in finetuner modules for tests that only need their names, the host's configuration with
caption or text data attached, and trl's trainer failing in its first step."""

from __future__ import annotations

import importlib
import sys
import types
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Callable

import datasets
import torch
from ConfigSpace import Constant
from trl import SFTTrainer

from fixtures.causal_lm import TEXT_RECORDS
from fixtures.text_pipelines import CAPTIONS
from velto.config.smash_config import SmashConfigPrefixWrapper
from velto.data.datamodule import VeltoDataModule
from veltix import SmashConfig
from veltix.algorithms.recovery.adapters.bias import BiasAdapter
from veltix.algorithms.recovery.adapters.head import HeadAdapter
from veltix.algorithms.recovery.adapters.low_rank_adapter import LoraAdapter
from veltix.algorithms.recovery.adapters.norm import NormAdapter

SEED_BOUND = 4294967295
REAL_ADAPTERS = {
    "BiasAdapter": BiasAdapter,
    "HeadAdapter": HeadAdapter,
    "LoraAdapter": LoraAdapter,
    "NormAdapter": NormAdapter,
}
FINETUNER_MODULES = {
    "DenoiserFinetuner": "veltix.algorithms.recovery.finetuners.denoiser_finetuner",
    "DenoiserDistiller": "veltix.algorithms.recovery.finetuners.denoiser_distiller",
    "CausalLmFinetuner": "veltix.algorithms.recovery.finetuners.causal_lm_finetuner",
}


def draws(seed: int, n: int) -> list[int]:
    """The first `n` seeds a recoverer configured with `seed` hands out."""
    generator = torch.Generator()
    generator.manual_seed(seed)
    return [int(torch.randint(0, SEED_BOUND, (1,), generator=generator).item()) for _ in range(n)]


class View:
    """A configuration view: items by key from `values`, "cache_dir" and "device" unprefixed, and
    any further attribute a finetuner reads (`tokenizer`, `data`, `batch_size`, ...)."""

    def __init__(self, values: dict[str, Any], cache_dir: Any = None, device: Any = "cpu", **attributes: Any):
        self.values = dict(values)
        self.cache_dir = cache_dir
        self.device = device
        self.__dict__.update(attributes)

    def __getitem__(self, key: str) -> Any:
        if key in ("cache_dir", "device"):
            return getattr(self, key)
        return self.values[key]


def attached() -> dict[str, Any]:
    """The attributes of a configuration with data and a tokenizer attached, for recoverers whose
    finetuner is a double: a data module whose loaders give nothing, and a tokenizer's stand-in."""
    data = SimpleNamespace(train_dataloader=lambda **kwargs: [], val_dataloader=lambda **kwargs: [])
    return {"data": data, "tokenizer": "tokenizer"}


def declared_defaults(hyperparameters: list) -> dict[str, Any]:
    """name -> default of hyperparameter declarations (a constant's value), as plain Python values."""
    out = {}
    for hp in hyperparameters:
        value = hp.value if isinstance(hp, Constant) else hp.default_value
        out[hp.name] = value.item() if hasattr(value, "item") else value
    return out


def recoverer_view(recoverer: Any, cache_dir: Path, device: Any = "cpu", attributes=None, **values: Any) -> View:
    """A view holding the recoverer's declared defaults, updated with `values` (which must be
    declared), and `attributes` for the finetuner."""
    defaults = declared_defaults(recoverer.get_hyperparameters())
    assert set(values) <= set(defaults), set(values) - set(defaults)
    return View({**defaults, **values}, cache_dir=cache_dir, device=device, **(attributes or {}))


class LoraWrapper(torch.nn.Module):
    """Wraps a module the way peft does: the module is `base_model.model`; one trainable layer.
    `to` records where it was sent (a CUDA device too, on a CPU-only machine)."""

    def __init__(self, model: torch.nn.Module):
        super().__init__()
        self.base_model = torch.nn.Module()
        self.base_model.model = model
        self.lora_layer = torch.nn.Linear(2, 2)
        self.moved_to = []

    def to(self, *args, **kwargs):
        self.moved_to.append(kwargs)
        return self


def recording_adapter(prefix: str, calls: list, result: Callable | None = None, hyperparameters=()):
    """An adapter class that records its hooks in `calls`. `activate` makes the parameters whose
    name holds `prefix` trainable and returns (model, their elements, 0), or `result(model)` when
    given; the "lora" adapter wraps the model in a `LoraWrapper` first, as peft does. The last
    declaration handed out stays as `returned`."""

    class Adapter:
        adapter_prefix = prefix
        returned = None

        @classmethod
        def get_hyperparameters(cls, *args):
            calls.append((prefix, "get_hyperparameters", args))
            cls.returned = [Constant(name, value) for name, value in hyperparameters]
            return list(cls.returned)

        @classmethod
        def pre_smash_hook(cls, model, smash_config, seed=None):
            calls.append((prefix, "pre_smash_hook", (model, smash_config, seed)))

        @classmethod
        def activate(cls, model, smash_config, seed=None):
            calls.append((prefix, "activate", (model, smash_config, seed)))
            count = 0
            for name, param in model.named_parameters():
                if prefix in name:
                    param.requires_grad = True
                    count += param.numel()
            if prefix == "lora":
                model = LoraWrapper(model)
                count = sum(p.numel() for p in model.lora_layer.parameters())
            return result(model) if result is not None else (model, count, 0)

    return Adapter


def recording_finetuner(calls: list, train: Callable | None = None, result: Callable | None = None,
                        hyperparameters=()):
    """A finetuner class that records `finetune` with the names of the parameters trainable then,
    runs `train(model, seed)` if given, and returns `result(model)` or the model."""

    class Finetuner:
        @classmethod
        def get_hyperparameters(cls):
            return [Constant(name, value) for name, value in hyperparameters]

        @classmethod
        def finetune(cls, model, smash_config, seed, recoverer):
            calls.append(("finetuner", "finetune", (model, smash_config, seed, recoverer)))
            if train is not None:
                train(model, seed)
            return result(model) if result is not None else model

    return Finetuner


def sgd_steps(model, seed):
    """A small deterministic training run of a causal language model: three SGD steps on token batches
    drawn from `seed`."""
    generator = torch.Generator().manual_seed(seed)
    optimizer = torch.optim.SGD([p for p in model.parameters() if p.requires_grad], lr=0.1)
    for _ in range(3):
        ids = torch.randint(0, 64, (2, 6), generator=generator)
        model(input_ids=ids, labels=ids).loss.backward()
        optimizer.step()
        optimizer.zero_grad()


class FailingTrainer(SFTTrainer):
    """trl's trainer, failing in its first training step: after it has prepared the model and the tokenizer."""

    def training_step(self, *args, **kwargs):
        raise RuntimeError("training step failed")


def recording_packages(calls: list, finetuner=None, **results: Callable) -> dict[str, Any]:
    """A packages dictionary of recording adapters (`results` by prefix) and finetuner."""
    packages = {
        f"{prefix.capitalize()}Adapter": recording_adapter(prefix, calls, results.get(prefix))
        for prefix in ("bias", "head", "lora", "norm")
    }
    packages["Finetuner"] = finetuner or recording_finetuner(calls)
    return packages


def with_packages(base: type, packages: dict[str, Any]) -> type:
    """A subclass of the recoverer `base` whose `import_algorithm_packages` hands out `packages`."""
    return type(base)(
        f"Recording{base.__name__}", (base,), {"import_algorithm_packages": lambda self: dict(packages)}
    )


def finetuners_importable() -> bool:
    try:
        for path in FINETUNER_MODULES.values():
            importlib.import_module(path)
    except ModuleNotFoundError:
        return False
    return True


def stub_finetuner_modules(monkeypatch, hyperparameters=()) -> dict[str, type]:
    """Puts stand-in finetuner modules in place of the three finetuner modules (whether or not the
    real ones are built) and returns their classes by name."""
    classes = {}
    for name, path in FINETUNER_MODULES.items():
        module = types.ModuleType(path)
        cls = type(name, (), {"get_hyperparameters": classmethod(lambda c: [Constant(n, v) for n, v in hyperparameters])})
        setattr(module, name, cls)
        monkeypatch.setitem(sys.modules, path, module)
        classes[name] = cls
    return classes


class Captions:
    """Batches of one caption and a 32x32 image in [-1, 1]. In the training loader, from batch `bad` on,
    the images have one channel, which the VAE cannot encode: training fails after `bad` steps."""

    def __init__(self, bad=None):
        self.bad = bad

    @staticmethod
    def _loader(captions, bad):
        pairs = [
            (caption, torch.rand(1 if bad is not None and i >= bad else 3, 32, 32,
                                 generator=torch.Generator().manual_seed(i)) * 2 - 1)
            for i, caption in enumerate(captions)
        ]
        return torch.utils.data.DataLoader(
            pairs, batch_size=1, collate_fn=lambda batch: ([c for c, _ in batch], torch.stack([i for _, i in batch]))
        )

    def train_dataloader(self, batch_size, output_format="normalized", generator=None):
        return self._loader(CAPTIONS[:4], self.bad)

    def val_dataloader(self, batch_size, output_format="normalized"):
        return self._loader(CAPTIONS[4:5], None)


def texts(column="text"):
    """The recovery texts as a data module's training set, under `column`."""
    return VeltoDataModule(datasets.Dataset.from_dict({column: TEXT_RECORDS}), [], [])


def configured(cls, cache_dir, data=None, tokenizer=None, **values):
    """The recoverer's view of a host configuration with `data` and `tokenizer` attached."""
    name = cls.algorithm_name
    config = SmashConfig(cache_dir=cache_dir)
    config["recoverer"] = name
    for key, value in values.items():
        config[f"{name}_{key}"] = value
    config.data = data
    config.add_tokenizer(tokenizer)
    return SmashConfigPrefixWrapper(config, f"{name}_")
