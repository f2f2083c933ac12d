"""Recovery of a fake-quantized tiny Llama: the three text-to-text PERP recoverers against a full
finetune run by the same trainer for the same number of steps, each over several seeds.

A random-weight Llama (hidden size 128, 4 layers; 32 and 1 with --quick) first learns a synthetic
language (sentences from a fixed random Markov chain over 48 words) in a plain training loop of 1200
steps with a decaying learning rate, until it is close to the language's floor: the reference, with
held-out loss L_ref. Every Linear weight of its decoder layers and its head is then fake-quantized in
place to 1 bit in groups of 128 inputs (32 with --quick): each weight becomes its group's minimum or
maximum, whichever is nearer. That raises the held-out loss to L_q, by about 0.6 nats: a gap that a
recovery's share of it can be read from (at 3 bits the gap was about 0.01 nats, and the shares won back
moved by tens of points from one run to the next). Each method starts from a copy of that quantized model
and trains on the same training sentences with the causal LM finetuner (AdamW, same learning rate, batch
size and epochs), once per seed (the recoverer's configured "seed": the finetuner's data order and the
LoRA initialisation follow from it):

- text_to_text_perp: norm, bias and head finetuning plus LoRA layers;
- text_to_text_inplace_perp: norm, bias and head finetuning;
- text_to_text_lora: LoRA layers only;
- full finetune: every parameter trainable.

Columns: the share of the model's elements trained; the share of the loss gap won back,
(L_q - L) / (L_q - L_ref) with L the held-out loss after recovery (below 0: worse than before), as the
mean over the seeds, their standard deviation and their range; L as mean and standard deviation; and the
median wall time of a run. The last row is recovery's own overhead: a text_to_text_perp run (its
pre-smash hook and apply, peft's wrapping included) whose finetuner returns at once, best of three.
Without the causal LM finetuner built, only the reference, quantized and overhead rows are printed.

    python bench/recovery.py [--quick] [--threads N] [--seeds N]
"""
import argparse
import copy
import importlib
import logging
import random
import statistics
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
BITS, GROUP = 1, 128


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


def fake_quantize_(model, group, bits=BITS):
    """Every Linear weight of the decoder layers and of the head to `bits`-bit codes in groups of `group`
    inputs, in place: 2**bits evenly spaced levels from the group's minimum to its maximum, each weight
    rounded to the nearest (with 1 bit: the group's minimum or maximum)."""
    top = 2**bits - 1
    for module in [*model.model.layers.modules(), model.lm_head]:
        if isinstance(module, torch.nn.Linear):
            w = module.weight.data
            groups = w.reshape(w.shape[0], -1, group)
            low, high = groups.amin(-1, keepdim=True), groups.amax(-1, keepdim=True)
            scale = (high - low).clamp(min=1e-8) / top
            w.copy_((((groups - low) / scale).round().clamp(0, top) * scale + low).reshape(w.shape))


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


def spread(values):
    """(mean, standard deviation (0 for one value), smallest, largest)."""
    deviation = statistics.stdev(values) if len(values) > 1 else 0.0
    return statistics.mean(values), deviation, min(values), max(values)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a short smoke run")
    parser.add_argument("--threads", type=int, default=1, help="torch threads (tiny models run fastest on one)")
    parser.add_argument("--seeds", type=int, default=None, help="recovery seeds per method (default 5; 2 with --quick)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    logging.getLogger("velto").setLevel(logging.ERROR)  # the CPU warning of every run
    warnings.filterwarnings("ignore", category=FutureWarning)
    transformers_logging.set_verbosity_error()
    transformers_logging.disable_progress_bar()
    hidden, layers, pretrain_steps, n_train, epochs = (32, 1, 30, 32, 1.0) if args.quick else (128, 4, 1200, 800, 2.0)
    seeds = range(args.seeds or (2 if args.quick else 5))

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
                   "learning_rate": 2e-4, "dataset_text_field": "text", "report_to": "none", "optimizer": "AdamW"})
    # Per method: trainable elements, and per seed the held-out loss after recovery and the run's time.
    results = {}
    with tempfile.TemporaryDirectory() as cache_dir:
        def view(seed):
            return View(dict(values, seed=seed), f"{cache_dir}/cache", tok, datasets.Dataset.from_dict({"text": train}))

        def record(name, trainable, model, seconds):
            entry = results.setdefault(name, {"trainable": trainable, "losses": [], "seconds": []})
            entry["losses"].append(held_out_loss(model, tok, held_out))
            entry["seconds"].append(seconds)

        try:
            CausalLmFinetuner = importlib.import_module(FINETUNER).CausalLmFinetuner
        except ModuleNotFoundError:
            CausalLmFinetuner = None
        if CausalLmFinetuner is not None:
            for seed in seeds:
                for cls in (TextToTextPERPRecoverer, TextToTextInPlacePERPRecoverer, TextToTextLoRARecoverer):
                    finetuner = measured(CausalLmFinetuner.finetune)
                    out, seconds = run_recoverer(cls, finetuner, copy.deepcopy(quantized), view(seed))
                    record(cls.algorithm_name, finetuner.trainable, out, seconds)
                model = copy.deepcopy(quantized)
                for p in model.parameters():
                    p.requires_grad = True
                start = time.perf_counter()
                model = CausalLmFinetuner.finetune(model, view(seed), seed, "full_finetune")
                record("full finetune", total, model, time.perf_counter() - start)
        else:
            print("The causal LM finetuner is not built: the training rows are left out.\n")

        finetuner = measured(None)
        overhead = min(run_recoverer(TextToTextPERPRecoverer, finetuner, copy.deepcopy(quantized), view(0))[1]
                       for _ in range(3))

    print(f"{'method':<28}{'trainable %':>12}{'gap recovered %':>17}{'sd':>6}{'range %':>17}"
          f"{'held-out loss':>15}{'sd':>7}{'time s':>9}")
    print(f"{'reference':<28}{'-':>12}{'-':>17}{'-':>6}{'-':>17}{l_ref:>15.3f}{'-':>7}{'-':>9}")
    print(f"{'quantized':<28}{'-':>12}{0.0:>17.1f}{'-':>6}{'-':>17}{l_q:>15.3f}{'-':>7}{'-':>9}")
    for name, entry in results.items():
        recovered = spread([100 * (l_q - loss) / (l_q - l_ref) for loss in entry["losses"]])
        loss = spread(entry["losses"])
        print(f"{name:<28}{100 * entry['trainable'] / total:>12.2f}{recovered[0]:>17.1f}{recovered[1]:>6.1f}"
              f"{f'{recovered[2]:.1f} to {recovered[3]:.1f}':>17}{loss[0]:>15.3f}{loss[1]:>7.3f}"
              f"{statistics.median(entry['seconds']):>9.2f}")
    print(f"{'overhead (no trainer)':<28}{100 * finetuner.trainable / total:>12.2f}{'-':>17}{'-':>6}{'-':>17}"
          f"{'-':>15}{'-':>7}{overhead:>9.2f}")
    print(f"\nmodel: {total:,} elements, {layers} layers of hidden size {hidden}; {len(train)} training sentences, "
          f"{epochs:g} epochs of batch 8; {BITS}-bit groups of {group}: the gap is {l_q - l_ref:.3f} nats; "
          f"seeds {seeds.start} to {seeds.stop - 1}; sd: standard deviation over the seeds; time: median")


if __name__ == "__main__":
    main()
