"""Recovery of a fake-quantized tiny Llama: the three text-to-text PERP recoverers against a full
finetune run by the same trainer for the same number of steps.

A random-weight Llama (hidden size 128, 4 layers; 32 and 1 with --quick) first learns a synthetic
language (sentences from a fixed random Markov chain over 48 words) in a plain training loop of 1200
steps with a decaying learning rate, until it is close to the language's floor: the reference, with
held-out loss L_ref. Every Linear weight of its decoder layers and its head is
then fake-quantized in place to 3 bits in groups of 128 inputs (32 with --quick; symmetric absmax
scales, round to nearest), which raises the held-out loss to L_q. Each method starts from a copy of that quantized model and trains on the same
training sentences with the causal LM finetuner (AdamW, same learning rate, batch size and epochs):

- text_to_text_perp: norm, bias and head finetuning plus LoRA layers;
- text_to_text_inplace_perp: norm, bias and head finetuning;
- text_to_text_lora: LoRA layers only;
- full finetune: every parameter trainable.

Columns: the share of the model's elements trained, the share of the loss gap won back,
(L_q - L) / (L_q - L_ref) with L the held-out loss after recovery (below 0: worse than before), that
loss, and the wall time. The last row is recovery's own overhead: a text_to_text_perp run (its
pre-smash hook and apply, peft's wrapping included) whose finetuner returns at once, best of three.
Without the causal LM finetuner built, only the reference, quantized and overhead rows are printed.

    python bench/recovery.py [--quick] [--threads N]
"""
import argparse
import copy
import importlib
import logging
import random
import tempfile
import time
import warnings
from types import SimpleNamespace

import datasets
import torch
from tokenizers import Tokenizer, models, pre_tokenizers
from transformers import LlamaConfig, LlamaForCausalLM, PreTrainedTokenizerFast
from transformers.utils import logging as transformers_logging

from veltix.algorithms.recovery.adapter_recovery import (
    TextToTextInPlacePERPRecoverer, TextToTextLoRARecoverer, TextToTextPERPRecoverer,
)
from veltix.algorithms.recovery.adapters.bias import BiasAdapter
from veltix.algorithms.recovery.adapters.head import HeadAdapter
from veltix.algorithms.recovery.adapters.low_rank_adapter import LoraAdapter
from veltix.algorithms.recovery.adapters.norm import NormAdapter

FINETUNER = "veltix.algorithms.recovery.finetuners.causal_lm_finetuner"
ADAPTERS = {"BiasAdapter": BiasAdapter, "HeadAdapter": HeadAdapter, "LoraAdapter": LoraAdapter,
            "NormAdapter": NormAdapter}
SPECIAL = ["<pad>", "<s>", "</s>", "<unk>"]
WORDS = [f"w{i}" for i in range(48)]
BITS, GROUP = 3, 128


class View:
    """A recoverer's configuration view over plain values."""

    def __init__(self, values, cache_dir, tokenizer, dataset):
        self.values, self.cache_dir, self.device, self.tokenizer = values, cache_dir, "cpu", tokenizer
        self._dataset = dataset

    def __getitem__(self, key):
        return self.cache_dir if key == "cache_dir" else self.device if key == "device" else self.values[key]

    def train_dataloader(self):
        return SimpleNamespace(dataset=self._dataset)


def corpus(n, seed):
    """Sentences of 6 to 14 words from one fixed Markov chain (each word has four likely followers)."""
    chain = random.Random(0)
    followers = {w: chain.sample(WORDS, 4) for w in WORDS}
    rng = random.Random(seed)
    sentences = []
    for _ in range(n):
        word = rng.choice(WORDS)
        words = [word]
        for _ in range(rng.randint(5, 13)):
            word = rng.choice(followers[word]) if rng.random() < 0.9 else rng.choice(WORDS)
            words.append(word)
        sentences.append(" ".join(words))
    return sentences


def tokenizer():
    vocab = {token: i for i, token in enumerate(SPECIAL + WORDS)}
    inner = Tokenizer(models.WordLevel(vocab, unk_token="<unk>"))
    inner.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    return PreTrainedTokenizerFast(tokenizer_object=inner, bos_token="<s>", eos_token="</s>", pad_token="<pad>",
                                   unk_token="<unk>")


def batches(tok, texts, size):
    for i in range(0, len(texts), size):
        batch = tok(texts[i : i + size], padding=True, return_tensors="pt")
        yield batch, batch.input_ids.masked_fill(batch.attention_mask == 0, -100)


def held_out_loss(model, tok, texts):
    model.eval()
    with torch.no_grad():
        losses = [model(**batch, labels=labels).loss.item() for batch, labels in batches(tok, texts, 32)]
    return sum(losses) / len(losses)


def pretrained(tok, texts, hidden, layers, steps):
    config = LlamaConfig(vocab_size=len(SPECIAL) + len(WORDS), hidden_size=hidden, intermediate_size=2 * hidden,
                         num_hidden_layers=layers, num_attention_heads=4, num_key_value_heads=2, attention_bias=True,
                         max_position_embeddings=32, pad_token_id=0, bos_token_id=1, eos_token_id=2)
    torch.manual_seed(0)
    model = LlamaForCausalLM(config)
    optimizer = torch.optim.AdamW(model.parameters(), lr=3e-3)
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimizer, steps)  # settles near the corpus' floor
    rng = random.Random(1)
    model.train()
    for _ in range(steps):
        batch, labels = next(batches(tok, rng.sample(texts, 16), 16))
        model(**batch, labels=labels).loss.backward()
        optimizer.step()
        optimizer.zero_grad()
        schedule.step()
    return model.eval()


def fake_quantize_(model, group):
    """Every Linear weight of the decoder layers and of the head to BITS-bit integers in groups of `group`
    inputs, symmetric around zero (scale = the group's largest magnitude / (2**(BITS-1) - 1)), in place."""
    top = 2 ** (BITS - 1) - 1
    for module in [*model.model.layers.modules(), model.lm_head]:
        if isinstance(module, torch.nn.Linear):
            w = module.weight.data
            groups = w.reshape(w.shape[0], -1, group)
            scale = groups.abs().amax(-1, keepdim=True).clamp(min=1e-8) / top
            w.copy_(((groups / scale).round().clamp(-top - 1, top) * scale).reshape(w.shape))


def measured(finetune):
    """A finetuner class that notes the trainable elements, then runs `finetune` (or returns at once)."""

    class Finetuner:
        trainable = 0

        @classmethod
        def finetune(cls, model, smash_config, seed, recoverer):
            cls.trainable = sum(p.numel() for p in model.parameters() if p.requires_grad)
            return finetune(model, smash_config, seed, recoverer) if finetune else model

    return Finetuner


def run_recoverer(cls, finetuner, model, view):
    recoverer = type(cls)(cls.__name__, (cls,), {"import_algorithm_packages": lambda self: {
        **ADAPTERS, "Finetuner": finetuner}})()
    start = time.perf_counter()
    recoverer._pre_smash_hook(model, view)
    out = recoverer._apply(model, view)
    return out, time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a short smoke run")
    parser.add_argument("--threads", type=int, default=1, help="torch threads (tiny models run fastest on one)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    logging.getLogger("velto").setLevel(logging.ERROR)  # the CPU warning of every run
    warnings.filterwarnings("ignore", category=FutureWarning)
    transformers_logging.set_verbosity_error()
    transformers_logging.disable_progress_bar()
    hidden, layers, pretrain_steps, n_train, epochs = (32, 1, 30, 32, 1.0) if args.quick else (128, 4, 1200, 800, 2.0)

    tok = tokenizer()
    train, held_out = corpus(n_train, seed=2), corpus(200, seed=3)
    reference = pretrained(tok, train + corpus(2000, seed=4), hidden, layers, pretrain_steps)
    quantized = copy.deepcopy(reference)
    group = min(GROUP, hidden)
    fake_quantize_(quantized, group)
    l_ref, l_q = held_out_loss(reference, tok, held_out), held_out_loss(quantized, tok, held_out)
    total = sum(p.numel() for p in reference.parameters())

    values = {f"lora_{hp.name}": getattr(hp, "value", getattr(hp, "default_value", None))
              for hp in LoraAdapter.get_hyperparameters("text_to_text")}
    values.update({"training_batch_size": 8, "gradient_accumulation_steps": 1, "num_epochs": epochs,
                   "learning_rate": 2e-4, "dataset_text_field": "text", "report_to": "none", "optimizer": "AdamW",
                   "seed": 0})
    rows = [("reference", "-", "-", f"{l_ref:.3f}", "-"), ("quantized", "-", "0.0", f"{l_q:.3f}", "-")]
    with tempfile.TemporaryDirectory() as cache_dir:
        def view():
            return View(dict(values), f"{cache_dir}/cache", tok, datasets.Dataset.from_dict({"text": train}))

        def row(name, trainable, model, seconds):
            loss = held_out_loss(model, tok, held_out)
            recovered = 100 * (l_q - loss) / (l_q - l_ref)
            return name, f"{100 * trainable / total:.2f}", f"{recovered:.1f}", f"{loss:.3f}", f"{seconds:.2f}"

        try:
            CausalLmFinetuner = importlib.import_module(FINETUNER).CausalLmFinetuner
        except ModuleNotFoundError:
            CausalLmFinetuner = None
        if CausalLmFinetuner is not None:
            for cls in (TextToTextPERPRecoverer, TextToTextInPlacePERPRecoverer, TextToTextLoRARecoverer):
                finetuner = measured(CausalLmFinetuner.finetune)
                out, seconds = run_recoverer(cls, finetuner, copy.deepcopy(quantized), view())
                rows.append(row(cls.algorithm_name, finetuner.trainable, out, seconds))
            model = copy.deepcopy(quantized)
            for p in model.parameters():
                p.requires_grad = True
            start = time.perf_counter()
            model = CausalLmFinetuner.finetune(model, view(), 0, "full_finetune")
            rows.append(row("full finetune", total, model, time.perf_counter() - start))
        else:
            print("The causal LM finetuner is not built: the training rows are left out.\n")

        finetuner = measured(None)
        seconds = min(run_recoverer(TextToTextPERPRecoverer, finetuner, copy.deepcopy(quantized), view())[1]
                      for _ in range(3))
        rows.append(("overhead (no trainer)", f"{100 * finetuner.trainable / total:.2f}", "-", "-", f"{seconds:.2f}"))

    print(f"{'method':<28}{'trainable %':>12}{'gap recovered %':>17}{'held-out loss':>15}{'time s':>9}")
    for name, share, recovered, loss, seconds in rows:
        print(f"{name:<28}{share:>12}{recovered:>17}{loss:>15}{seconds:>9}")
    print(f"\nmodel: {total:,} elements, {layers} layers of hidden size {hidden}; {len(train)} training sentences, "
          f"{epochs:g} epochs of batch 8; {BITS}-bit groups of {group}")


if __name__ == "__main__":
    main()
