"""The finetuners' hyperparameter declarations: names, kinds, ranges, defaults, help texts, overrides."""
import pytest
import torch
from ConfigSpace import CategoricalHyperparameter, Constant, UniformFloatHyperparameter, UniformIntegerHyperparameter

from velto.config.hyperparameters import Boolean
from veltix.algorithms.recovery.finetuners import VeltoFinetuner
from veltix.algorithms.recovery.finetuners.causal_lm_finetuner import CausalLmFinetuner
from veltix.algorithms.recovery.finetuners.denoiser_distiller import DenoiserDistiller
from veltix.algorithms.recovery.finetuners.denoiser_finetuner import DenoiserFinetuner

INT, FLOAT, CAT = UniformIntegerHyperparameter, UniformFloatHyperparameter, CategoricalHyperparameter
VALIDATE = (
    "Number of epochs between each round of validation and model checkpointing. If the value is between 0 and 1, "
    "validation will be performed multiple times per epoch, e.g. 1/8 will result in 8 validations per epoch."
)
OPTIMIZERS = ("AdamW8bit", "AdamW", "Adam")


def text_to_image(task):
    return [
        ("training_batch_size", INT, (0, 4096), 0, None),
        ("gradient_accumulation_steps", INT, (1, 1024), 1, None),
        ("num_epochs", INT, (0, 4096), 1, f"Number of epochs for {task}."),
        ("validate_every_n_epoch", FLOAT, (0.0, 4096.0), 1.0, VALIDATE),
        ("learning_rate", FLOAT, (0.0, 1.0), 1e-4, f"Learning rate for {task}."),
        ("weight_decay", Constant, None, 0.01, None),
        ("report_to", Constant, None, "none", None),
        ("use_cpu_offloading", Boolean, (False, True), False, f"Whether to use CPU offloading for {task}."),
        ("optimizer", CAT, OPTIMIZERS, "AdamW", f"Which optimizer to use for {task}."),
    ]


EXPECTED = {
    DenoiserFinetuner: text_to_image("finetuning"),
    DenoiserDistiller: text_to_image("distillation") + [
        ("lr_decay", FLOAT, (0.0, 1.0), 0.5, "Learning rate decay, applied at each epoch."),
        ("warmup_steps", INT, (0, 16384), 0, "Number of warmup steps for the learning rate scheduler."),
    ],
    CausalLmFinetuner: [
        ("training_batch_size", INT, (1, 4096), 1, "Batch size for finetuning."),
        ("gradient_accumulation_steps", INT, (1, 1024), 1, "Number of gradient accumulation steps for finetuning."),
        ("num_epochs", FLOAT, (0.0, 4096.0), 1.0, "Number of epochs for finetuning."),
        ("learning_rate", FLOAT, (0.0, 1.0), 0.0002, "Learning rate for finetuning."),
        ("dataset_text_field", Constant, None, "text", None),
        ("report_to", CAT, ("none", "wandb", "tensorboard"), "none", "Where to report the finetuning results."),
        ("optimizer", CAT, ("AdamW", "AdamW8bit", "PagedAdamW8bit"), "AdamW8bit", "Which optimizer to use for finetuning."),
    ],
}
DESCS = {
    (DenoiserFinetuner, "training_batch_size"): "Batch size for finetuning.",
    (DenoiserFinetuner, "gradient_accumulation_steps"): "Number of gradient accumulation steps for finetuning.",
    (DenoiserDistiller, "training_batch_size"): "Number of steps from each diffusion process to use for distillation.",
    (DenoiserDistiller, "gradient_accumulation_steps"): "Number of captions processed to estimate each gradient step.",
}


def described(hyperparameter):
    """(name, kind, range or choices, default or value, desc) of a declaration."""
    if isinstance(hyperparameter, Constant):
        return hyperparameter.name, Constant, None, hyperparameter.value, None
    if isinstance(hyperparameter, CAT):
        span = tuple(hyperparameter.choices)
    else:
        span = (hyperparameter.lower, hyperparameter.upper)
        assert not hyperparameter.log
    return hyperparameter.name, type(hyperparameter), span, hyperparameter.default_value, hyperparameter.meta["desc"]


@pytest.mark.parametrize("finetuner", list(EXPECTED), ids=lambda f: f.__name__)
def test_declarations(finetuner):
    assert issubclass(finetuner, VeltoFinetuner)
    expected = [
        (name, kind, span, default, desc or DESCS[finetuner, name]) if kind is not Constant else (name, kind, span, default, None)
        for name, kind, span, default, desc in EXPECTED[finetuner]
    ]
    assert [described(h) for h in finetuner.get_hyperparameters()] == expected
    assert finetuner.get_hyperparameters() is not finetuner.get_hyperparameters()
    with pytest.raises(TypeError, match="get_hyperparameters"):
        finetuner.get_hyperparameters({})


@pytest.mark.parametrize("finetuner", [DenoiserFinetuner, DenoiserDistiller])
def test_overrides_and_cuda_default(finetuner, monkeypatch):
    base = {h.name: described(h) for h in finetuner.get_hyperparameters()}
    changed = {h.name: described(h) for h in finetuner.get_hyperparameters(
        learning_rate=1e-3, weight_decay=0.0, report_to="wandb", use_cpu_offloading=True, unknown=3)}
    assert changed.keys() == base.keys()
    assert changed["learning_rate"][3] == 1e-3 and changed["weight_decay"][3] == 0.0
    assert changed["report_to"][3] == "wandb" and changed["use_cpu_offloading"][3] is False
    assert {k: v for k, v in changed.items() if k not in ("learning_rate", "weight_decay", "report_to")} == {
        k: v for k, v in base.items() if k not in ("learning_rate", "weight_decay", "report_to")}

    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    optimizer = {h.name: h for h in finetuner.get_hyperparameters()}["optimizer"]
    assert optimizer.default_value == "AdamW8bit" and tuple(optimizer.choices) == OPTIMIZERS
    assert {h.name: h for h in finetuner.get_hyperparameters(optimizer="Adam")}["optimizer"].default_value == "Adam"


def test_causal_lm_overrides():
    declared = {h.name: h for h in CausalLmFinetuner.get_hyperparameters(learning_rate=0.01, dataset_text_field="body")}
    assert declared["learning_rate"].default_value == 0.01 and declared["dataset_text_field"].value == "body"
    assert declared["num_epochs"].default_value == 1.0
