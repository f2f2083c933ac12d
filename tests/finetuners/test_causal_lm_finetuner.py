"""`CausalLmFinetuner`: the data set forms it accepts, the trainer settings it passes, and real runs on a
one-layer Llama with text, token and next-token-pair data."""
import logging
from types import SimpleNamespace

import pytest
import torch
import transformers
from datasets import Dataset
from finetuners.helpers import assert_same_random_states, random_states, recoverer_view
from fixtures.causal_lm import TEXT_RECORDS, tiny_llama, tiny_tokenizer

from velto.data.velto_datamodule import VeltoDataModule
from veltix.algorithms.recovery.finetuners import causal_lm_finetuner as clf
from veltix.algorithms.recovery.finetuners.causal_lm_finetuner import CausalLmFinetuner

FORMAT = CausalLmFinetuner._format_dataset_for_causal_lm
INCOMPATIBLE = (
    "The dataset provided for recovery is not compatible. Accepted format include:\n"
    " - huggingface datasets with a text field,\n"
    " - huggingface datasets with an input_ids field,\n"
    " - (input, label) format for next token prediction."
)


@pytest.mark.parametrize(
    "columns, kept, field",
    [
        (["input_ids", "attention_mask", "other"], ["input_ids"], None),
        (["input_ids", "text"], ["input_ids", "text"], None),  # tokenized wins over text
        (["text", "other"], ["text"], "text"),
    ],
)
def test_columnar_data_sets(columns, kept, field):
    dataset = Dataset.from_dict({column: [[1, 2]] for column in columns})
    formatted, text_field = FORMAT(dataset, "text")
    assert formatted.column_names == kept and text_field == field


def pairs(*items):
    return [(torch.tensor(a), torch.tensor(b)) for a, b in items]


def test_next_token_pairs_become_token_sequences(datasets_cache):
    formatted, field = FORMAT(pairs(([5, 6, 7], [6, 7, 8]), ([1, 2], [2, 3])), "text")
    assert field is None and formatted.column_names == ["input_ids", "attention_mask"]
    assert formatted["input_ids"] == [[5, 6, 7, 8], [1, 2, 3]] and formatted["attention_mask"] == [[1] * 4, [1] * 3]
    # Another pair set in the same process is built anew, not served from the cache of the first.
    other, _ = FORMAT(pairs(([5], [9])), "text")
    assert other["input_ids"] == [[5, 9]] and other["attention_mask"] == [[1, 1]]


@pytest.mark.parametrize("dataset", [pairs(([5, 6, 7], [5, 6, 7])), [(1, 2, 3)], Dataset.from_dict({"body": ["x"]})],
                         ids=["not-shifted", "three-elements", "no-known-column"])
def test_incompatible_data_sets(caplog, dataset):
    with caplog.at_level(logging.ERROR, logger="velto"), pytest.raises(ValueError) as caught:
        FORMAT(dataset, "text")
    assert caplog.messages == [INCOMPATIBLE]
    assert str(caught.value) == f"Expected a dataset with text or input_ids fields for LoRA recovery but got: {dataset}"
    with pytest.raises(TypeError, match="argument 'text_field'"):
        FORMAT(dataset, None)


def view_over(tmp_path, dataset, **values):
    data = VeltoDataModule(dataset, dataset, dataset, collate_fn=list, dataloader_args={})
    view = recoverer_view(CausalLmFinetuner, tmp_path / "cache", data, **values)
    view._base_config.tokenizer = tiny_tokenizer()
    return view


class FakeTrainer:
    """Stands for `SFTTrainer`: records its keywords, where its output folder is and the model's dtype."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs, self.model = kwargs, kwargs["model"]
        self.accelerator = SimpleNamespace(unwrap_model=lambda model: model)
        FakeTrainer.made.append(self)

    def train(self):
        self.folder_existed = torch.os.path.isdir(self.kwargs["args"]["output_dir"])
        self.dtype_in_training = next(self.model.parameters()).dtype
        self.training = self.model.training


@pytest.fixture
def fake_trainer(monkeypatch):
    FakeTrainer.made = []
    monkeypatch.setattr(clf, "SFTTrainer", FakeTrainer)
    monkeypatch.setattr(clf, "SFTConfig", lambda **kwargs: kwargs)
    return FakeTrainer


@pytest.mark.parametrize(
    "optimizer, records, report, dtype, bf16_device, expected",
    [
        ("AdamW", 7, None, torch.float32, False, dict(optim="adamw_torch", logging_steps=1)),
        ("AdamW8bit", 16, None, torch.bfloat16, False,
         dict(optim="adamw_bnb_8bit", logging_steps=2, bf16=True, use_cpu=True)),  # bfloat16 on a CPU-only machine
        ("AdamW", 16, None, torch.bfloat16, True, dict(optim="adamw_torch", logging_steps=2, bf16=True)),
        ("PagedAdamW8bit", 100, None, torch.float32, False, dict(optim="paged_adamw_8bit", logging_steps=12)),
        ("AdamW", 100, 5, torch.float16, False, dict(optim="adamw_torch", logging_steps=5)),
    ],
)
def test_trainer_settings(tmp_path, fake_trainer, monkeypatch, optimizer, records, report, dtype, bf16_device,
                          expected):
    # An accelerator that runs bfloat16: the trainer chooses its device itself.
    monkeypatch.setattr(clf, "is_torch_bf16_gpu_available", lambda: bf16_device)
    model = tiny_llama(dtype=dtype)
    view = view_over(tmp_path, Dataset.from_dict({"text": ["the cat"] * records, "other": [0] * records}),
                     optimizer=optimizer, num_epochs=2.0)
    assert CausalLmFinetuner.finetune(model, view, 11, "text_to_text_perp", report) is model
    (trainer,) = fake_trainer.made
    args = trainer.kwargs.pop("args")
    assert set(trainer.kwargs) == {"model", "train_dataset", "processing_class"}
    assert trainer.kwargs["train_dataset"].column_names == ["text"]
    assert trainer.kwargs["processing_class"] is view.tokenizer
    folder = args.pop("output_dir")
    assert trainer.folder_existed and folder.startswith(str(tmp_path / "cache")) and not torch.os.path.exists(folder)
    assert args == dict(
        dataset_text_field="text", optim_target_modules=["lora"], per_device_train_batch_size=1,
        gradient_accumulation_steps=1, warmup_steps=100, num_train_epochs=2.0, learning_rate=0.0002,
        lr_scheduler_type="cosine", weight_decay=0.01, fp16=False, bf16=expected.get("bf16", False),
        optim=expected["optim"], logging_strategy="steps", logging_steps=expected["logging_steps"],
        disable_tqdm=False, report_to="none", run_name="Recovery-text_to_text_perp", seed=11,
        **({"use_cpu": True} if expected.get("use_cpu") else {}))
    # Float16 weights train in float32 and come back in float16, in evaluation mode.
    assert trainer.training and trainer.dtype_in_training == (torch.float32 if dtype == torch.float16 else dtype)
    assert not model.training and next(model.parameters()).dtype == dtype


def test_eight_bit_optimizers_without_bitsandbytes(tmp_path, fake_trainer, monkeypatch, caplog):
    monkeypatch.setattr(clf, "AdamW8bit", None)
    view = view_over(tmp_path, Dataset.from_dict({"text": ["the cat"]}), optimizer="PagedAdamW8bit")
    with caplog.at_level(logging.WARNING, logger="velto"):
        CausalLmFinetuner.finetune(tiny_llama(), view, 0, "rec")
    assert fake_trainer.made[0].kwargs["args"]["optim"] == "adamw_torch"
    assert caplog.messages == [
        "Recovery with PagedAdamW8bit requires bitsandbytes to be installed, continuing with AdamW from torch."]


def trainer_traces(model):
    """What a training run can leave on a model beside its weights."""
    return dict(
        forwards=[name for name, module in model.named_modules() if "forward" in vars(module)],
        hooks=[name for name, module in model.named_modules() if module._forward_hooks],
        attributes=sorted({"_require_grads_hook", "_require_grads_hooks", "model_tags"} & set(vars(model))),
        checkpointing=model.is_gradient_checkpointing,
        use_cache=model.config.use_cache,
    )


def test_the_output_folder_is_removed_and_the_random_state_restored_when_training_fails(tmp_path, fake_trainer,
                                                                                         monkeypatch):
    def fail(self):
        self.folder = self.kwargs["args"]["output_dir"]
        transformers.set_seed(self.kwargs["args"]["seed"])  # as the real trainer seeds the process
        # and changes the model for training, as the real one does
        self.model.gradient_checkpointing_enable()
        self.model.enable_input_require_grads()
        self.model.enable_input_require_grads()
        self.model.add_model_tags(["sft"])
        self.model.config.use_cache = False
        self.model.forward = self.model.forward
        raise RuntimeError("training failed")

    monkeypatch.setattr(FakeTrainer, "train", fail)
    model = tiny_llama()
    states, traces = random_states(), trainer_traces(model)
    with pytest.raises(RuntimeError, match="training failed"):
        CausalLmFinetuner.finetune(model, view_over(tmp_path, Dataset.from_dict({"text": ["a"]})), 0, "rec")
    assert not torch.os.path.exists(fake_trainer.made[0].folder) and model.training
    assert_same_random_states(states, random_states())
    assert trainer_traces(model) == traces


@pytest.mark.parametrize("arguments, name", [((1.0, "rec"), "seed"), ((1, 2), "recoverer"), ((1, "rec", 1.5), "report_every_n_samples")])
def test_argument_types(tmp_path, arguments, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        CausalLmFinetuner.finetune(tiny_llama(), None, *arguments)


def train_only_norms_and_biases(model):
    for name, parameter in model.named_parameters():
        parameter.requires_grad_("norm" in name or "bias" in name)
    return {name: p.detach().clone() for name, p in model.named_parameters()}


def token_records():
    tokenizer = tiny_tokenizer()
    ids = [tokenizer(text)["input_ids"] for text in TEXT_RECORDS]
    return Dataset.from_dict({"input_ids": ids, "attention_mask": [[1] * len(i) for i in ids]})


def pair_records():
    tokenizer = tiny_tokenizer()
    ids = [torch.tensor(tokenizer(text)["input_ids"]) for text in TEXT_RECORDS]
    return [(i[:-1], i[1:]) for i in ids]


@pytest.mark.parametrize(
    "records, dtype",
    [(lambda: Dataset.from_dict({"text": TEXT_RECORDS}), torch.float32), (token_records, torch.float32),
     (pair_records, torch.float16)],
    ids=["text", "input_ids", "pairs-float16"],
)
def test_real_runs(tmp_path, datasets_cache, records, dtype):
    model = tiny_llama(dtype=dtype)
    before = train_only_norms_and_biases(model)
    view = view_over(tmp_path, records(), optimizer="AdamW", learning_rate=0.01)
    states, traces = random_states(), trainer_traces(model)
    trained = CausalLmFinetuner.finetune(model, view, 0, "rec")
    assert_same_random_states(states, random_states())  # the trainer seeded the process with 0
    # Its fused head, input-gradient hooks, checkpointing and cache setting are gone: the model holds no
    # reference to itself and generates with its cache.
    assert trainer_traces(trained) == traces
    assert trained is model and not trained.training
    changed = {name for name, p in trained.named_parameters() if not torch.equal(p, before[name])}
    assert changed and all("norm" in name or "bias" in name for name in changed)
    assert all(p.dtype == dtype and torch.isfinite(p).all() for p in trained.parameters())
    assert {path.name for path in tmp_path.iterdir()} <= {"cache", "hf_datasets"}  # the trainer's folder is gone
