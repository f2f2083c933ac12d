"""The recovery benchmark's damage: a fault in the fake quantizer would change the gap every share in its
table is read against, without failing a run."""

import importlib.util
from pathlib import Path

import torch

# Loaded from its path under a name of its own: in a whole-suite run `recovery` is the tests' package.
_SPEC = importlib.util.spec_from_file_location(
    "bench_recovery", Path(__file__).resolve().parents[1] / "bench" / "recovery.py"
)
recovery = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(recovery)


def test_one_bit_groups_keep_only_their_minimum_and_maximum():
    torch.manual_seed(0)
    tok = recovery.tokenizer()
    model = recovery.pretrained(tok, recovery.corpus(16, seed=0), hidden=32, layers=1, steps=1)
    before = {name: module.weight.detach().clone() for name, module in model.named_modules()
              if isinstance(module, torch.nn.Linear)}
    embedding = model.model.embed_tokens.weight.detach().clone()
    recovery.fake_quantize_(model, 16)
    for name, module in model.named_modules():
        if not isinstance(module, torch.nn.Linear):
            continue
        groups, original = module.weight.reshape(-1, 16), before[name].reshape(-1, 16)
        low, high = original.amin(1, keepdim=True), original.amax(1, keepdim=True)
        # Every weight is its group's minimum or maximum, the nearer one.
        nearer_high = (original - low) > (high - original)
        torch.testing.assert_close(groups, torch.where(nearer_high, high, low), atol=1e-6, rtol=0)
    torch.testing.assert_close(model.model.embed_tokens.weight, embedding, atol=0, rtol=0)  # not a Linear
