"""The nine registered recoverers: class attributes and their inheritance, constructors, adapters
and finetuner per algorithm, and their registration."""

import runpy
import subprocess
import sys

import pytest
import torch

from recovery.doubles import finetuners_importable, stub_finetuner_modules
from velto.config.smash_space import SMASH_SPACE
from veltix.algorithms import registry as registry_module
from veltix.algorithms.recovery import adapter_recovery, distill_perp
from veltix.algorithms.recovery.adapter_recovery import (
    PERPRecoverer, TextToImageInPlacePERPRecoverer, TextToImageLoRARecoverer, TextToImagePERPRecoverer,
    TextToTextInPlacePERPRecoverer, TextToTextLoRARecoverer, TextToTextPERPRecoverer,
)
from veltix.algorithms.recovery.distill_perp import (
    TextToImageInPlacePERPDistillationRecoverer, TextToImageLoraDistillationRecoverer,
    TextToImagePERPDistillationRecoverer,
)

NORM, BIAS, HEAD, LORA = "NormAdapter", "BiasAdapter", "HeadAdapter", "LoraAdapter"
IMAGE_PARTNERS = {"quantizer": ["quanto", "torch_dynamic"], "cacher": ["deepcache", "block_caching"],
                  "compiler": ["torch_compile", "x_fast"]}
TEXT_PARTNERS = {"quantizer": ["half", "quanto", "torch_dynamic"], "compiler": ["torch_compile", "x_fast"]}
DISTILL_PARTNERS = {"quantizer": ["quanto", "torch_dynamic"], "cacher": ["deepcache", "block_caching"]}

# class, direct base, algorithm name, task, distillation, adapters, runs_on, partners, finetuner
RECOVERERS = [
    (TextToImagePERPRecoverer, PERPRecoverer, "text_to_image_perp", "text_to_image", False,
     [NORM, BIAS, LORA], ["cuda"], IMAGE_PARTNERS, "DenoiserFinetuner"),
    (TextToImageInPlacePERPRecoverer, TextToImagePERPRecoverer, "text_to_image_inplace_perp", "text_to_image", False,
     [NORM, BIAS], ["cuda"], IMAGE_PARTNERS, "DenoiserFinetuner"),
    (TextToImageLoRARecoverer, TextToImagePERPRecoverer, "text_to_image_lora", "text_to_image", False,
     [LORA], ["cuda"], IMAGE_PARTNERS, "DenoiserFinetuner"),
    (TextToTextPERPRecoverer, PERPRecoverer, "text_to_text_perp", "text_to_text", False,
     [NORM, BIAS, HEAD, LORA], ["cpu", "cuda"], TEXT_PARTNERS, "CausalLmFinetuner"),
    (TextToTextInPlacePERPRecoverer, TextToTextPERPRecoverer, "text_to_text_inplace_perp", "text_to_text", False,
     [NORM, BIAS, HEAD], ["cpu", "cuda"], TEXT_PARTNERS, "CausalLmFinetuner"),
    (TextToTextLoRARecoverer, TextToTextPERPRecoverer, "text_to_text_lora", "text_to_text", False,
     [LORA], ["cpu", "cuda"], TEXT_PARTNERS, "CausalLmFinetuner"),
    (TextToImagePERPDistillationRecoverer, PERPRecoverer, "text_to_image_distill_perp", "text_to_image", True,
     [NORM, BIAS, LORA], ["cuda"], DISTILL_PARTNERS, "DenoiserDistiller"),
    (TextToImageInPlacePERPDistillationRecoverer, TextToImagePERPDistillationRecoverer,
     "text_to_image_distillation_inplace_perp", "text_to_image", True, [NORM, BIAS], ["cuda"], DISTILL_PARTNERS,
     "DenoiserDistiller"),
    (TextToImageLoraDistillationRecoverer, TextToImagePERPDistillationRecoverer, "text_to_image_distillation_lora",
     "text_to_image", True, [LORA], ["cuda"], DISTILL_PARTNERS, "DenoiserDistiller"),
]
FULL = {TextToImagePERPRecoverer, TextToTextPERPRecoverer, TextToImagePERPDistillationRecoverer}


@pytest.mark.parametrize("cls, base, name, task, distillation, adapters, runs_on, partners, finetuner", RECOVERERS)
def test_each_recoverer(monkeypatch, cls, base, name, task, distillation, adapters, runs_on, partners, finetuner):
    assert cls.__bases__ == (base,) and cls.algorithm_name == name and cls.__doc__
    assert cls.runs_on == runs_on and cls.compatible_algorithms == partners
    assert list(cls.compatible_algorithms) == list(partners)
    assert list(cls.references) == ["GitHub", "Paper"]
    assert (cls.processor_required, cls.dataset_required) == (False, True)
    if cls not in FULL:  # a variant reads every list from its parent
        assert {k for k in vars(cls) if not k.startswith(("__", "_abc"))} == {"algorithm_name"}
        assert cls.runs_on is base.runs_on and cls.compatible_algorithms is base.compatible_algorithms
    r = cls()
    assert vars(r) == {
        "task_name": task, "tokenizer_required": task == "text_to_text", "use_lora": LORA in adapters,
        "use_in_place": NORM in adapters, "is_distillation": distillation, "adapters": adapters,
        "seed_generator": None,
    }
    assert r.tokenizer_required == cls.tokenizer_required
    classes = stub_finetuner_modules(monkeypatch)
    assert r.import_algorithm_packages()["Finetuner"] is classes[finetuner]


def test_the_lists_of_the_base_are_inherited_not_copied(monkeypatch):
    assert "runs_on" not in vars(TextToTextPERPRecoverer)
    assert TextToTextLoRARecoverer.runs_on is PERPRecoverer.runs_on == ["cpu", "cuda"]
    monkeypatch.setattr(TextToImagePERPRecoverer, "runs_on", ["mps"])
    monkeypatch.setattr(TextToImagePERPDistillationRecoverer, "compatible_algorithms", {})
    assert TextToImageLoRARecoverer.runs_on == TextToImageInPlacePERPRecoverer.runs_on == ["mps"]
    assert TextToImageLoraDistillationRecoverer.compatible_algorithms == {}


def test_constructors():
    pairs = [
        (TextToImageInPlacePERPRecoverer(), TextToImagePERPRecoverer(use_lora=False)),
        (TextToImageLoRARecoverer(), TextToImagePERPRecoverer(True, False)),
        (TextToTextInPlacePERPRecoverer(), TextToTextPERPRecoverer(False)),
        (TextToTextLoRARecoverer(), TextToTextPERPRecoverer(use_in_place=False)),
        (TextToImageInPlacePERPDistillationRecoverer(), TextToImagePERPDistillationRecoverer(False, True)),
        (TextToImageLoraDistillationRecoverer(), TextToImagePERPDistillationRecoverer(use_lora=True, use_in_place=False)),
    ]
    for variant, full in pairs:
        assert vars(variant) == vars(full) and variant.algorithm_name != full.algorithm_name
    assert TextToTextPERPRecoverer(use_lora="yes").use_lora == "yes"  # flags pass through unchecked
    for cls in FULL:
        with pytest.raises(ValueError, match="cannot both be False"):
            cls(use_lora=False, use_in_place=False)
    for cls, *_ in RECOVERERS:
        if cls not in FULL:
            with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
                cls(True)
            with pytest.raises(TypeError, match="unexpected keyword argument 'use_lora'"):
                cls(use_lora=True)


def test_the_distillation_module_takes_the_base_at_load():
    assert distill_perp.PERPRecoverer is adapter_recovery.PERPRecoverer


def test_importing_the_registry_registers_the_nine_and_leaves_the_callers_generator_alone(monkeypatch):
    if not finetuners_importable():
        stub_finetuner_modules(monkeypatch)
    torch.manual_seed(7)
    state = torch.get_rng_state()
    registry = runpy.run_path(registry_module.__file__)  # the module's body, run once more
    assert torch.equal(torch.get_rng_state(), state)
    for cls, _, name, *_ in RECOVERERS:
        assert registry["VELTIX_ALGORITHMS"][name] is cls
        assert isinstance(SMASH_SPACE.algorithms[name], cls) and SMASH_SPACE.algorithms[name].algorithm_group == "recoverer"
        assert SMASH_SPACE.hyperparameter_names(name)[-1] == f"{name}_seed"
    assert set(SMASH_SPACE.algorithms_of("recoverer")) == {r[2] for r in RECOVERERS}


FIRST_IMPORT = """
import random, sys
import numpy as np
import torch

assert "pytorch_lightning" not in sys.modules  # its first import is part of what is measured
random.seed(3)
np.random.seed(3)
torch.manual_seed(3)
before = random.getstate(), np.random.get_state()[1].copy(), torch.random.get_rng_state()
import veltix.algorithms.registry
after = random.getstate(), np.random.get_state()[1].copy(), torch.random.get_rng_state()
print(before[0] == after[0], bool((before[1] == after[1]).all()), torch.equal(before[2], after[2]))
"""


def test_a_first_import_of_the_registry_leaves_the_callers_random_state_alone():
    # A fresh interpreter: in this one the training libraries, whose first import draws, are imported already.
    child = subprocess.run([sys.executable, "-c", FIRST_IMPORT], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.split() == ["True", "True", "True"]  # random, NumPy, torch
