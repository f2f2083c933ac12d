"""Write docs/algorithms.md, the reference of every registered algorithm, from the algorithm registry and the
configuration space: group, what it does, hyperparameters (defaults, legal values), the models it supports,
what it combines with, what undoing a smash gives back, and whether it is deprecated.

    .venv/bin/python tools/algorithms_reference.py           # rewrite the file
    .venv/bin/python tools/algorithms_reference.py --check   # exit 1 when the file is stale
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

REFERENCE = Path(__file__).resolve().parent.parent / "docs" / "algorithms.md"

HEADER = """\
# Algorithms

Every algorithm a `SmashConfig` accepts, made from the algorithm registry and the configuration space by
`tools/algorithms_reference.py` (do not edit by hand: run `.venv/bin/python tools/algorithms_reference.py` after
changing an algorithm; a test fails while this file is stale).

Choose one algorithm per group, then set its hyperparameters by their full names, `<algorithm>_<name>`:

```python
from veltix import SmashConfig

smash_config = SmashConfig()
smash_config["cacher"] = "periodic"
smash_config["periodic_cache_interval"] = 3
```

Undo, below, says what `unsmash(pipe)` (or `destroy()` on the smashed model) gives back. "Combines with" names
the registered algorithms of other groups that one configuration may choose together with it. "Runs on" lists
the devices an algorithm declares and, where that is not the whole story, what happens on a machine like this one.

On accelerate: the algorithms that wrap a pipeline's callables (caching, resampling, `prompt_trim`,
`realesrgan_upscale`) run with accelerate's hooks on its modules, diffusers' model CPU offload
(`pipe.enable_model_cpu_offload()`) included, enabled before or after the smash. A hook on the transformer (or
UNet) or its blocks from before the smash may be taken off after it (accelerate's `remove_hook_from_module`,
which model CPU offload runs at the end of every run before putting its hooks on again): caching and resampling
put their wrappers back over what the module holds then where the next run starts, so every run is smashed.
`prompt_trim` and `realesrgan_upscale` wrap only the pipeline's own methods, which such hooks leave alone. The
README says what undoing leaves under and over such hooks.
"""


def _cell(text: Any) -> str:
    return str(text).replace("|", "\\|").replace("\n", " ")


def _summary(algorithm: Any) -> str:
    """The first sentence of the class's documentation."""
    doc = " ".join((type(algorithm).__doc__ or "").split("\n\n")[0].split())
    return doc.split(". ")[0].rstrip(".") + "." if doc else ""


def _drawn_defaults(algorithm: Any) -> set[str]:
    """The short names whose defaults a new instance of the algorithm draws afresh (a recoverer's seed)."""
    import random

    import numpy as np
    import torch

    def defaults(instance: Any) -> dict[str, Any]:
        return {h.name: getattr(h, "default_value", getattr(h, "value", None)) for h in instance.get_hyperparameters()}

    states = torch.random.get_rng_state(), random.getstate(), np.random.get_state()
    try:
        first, second = defaults(type(algorithm)()), defaults(type(algorithm)())
    finally:
        torch.random.set_rng_state(states[0])
        random.setstate(states[1])
        np.random.set_state(states[2])
    return {short for short, value in first.items() if value != second.get(short)}


def _hyperparameter_rows(space: Any, name: str) -> list[str]:
    from velto.config.smash_config import _plain, legal_values

    drawn = _drawn_defaults(space.algorithms[name])
    rows = []
    for full in space.hyperparameter_names(name):
        declared = space.hyperparameter(full)
        if full[len(name) + 1 :] in drawn:
            default, legal = "drawn at random when veltix is imported", "only that draw"
        else:
            default = f"`{_plain(getattr(declared, 'default_value', getattr(declared, 'value', None)))!r}`"
            legal = legal_values(declared)
        description = (getattr(declared, "meta", None) or {}).get("desc", "")
        rows.append(f"| `{full}` | {default} | {_cell(legal)} | {_cell(description)} |")
    return rows


def _combines_with(space: Any, name: str, group_order: list[str]) -> str:
    algorithm = space.algorithms[name]
    by_group: dict[str, list[str]] = {}
    for other, candidate in space.algorithms.items():
        if candidate.algorithm_group != algorithm.algorithm_group and space.combinable(name, other):
            by_group.setdefault(candidate.algorithm_group, []).append(f"`{other}`")
    if not by_group:
        return "no other registered algorithm"
    groups = sorted(by_group, key=group_order.index)
    return "; ".join(f"{group}: {', '.join(by_group[group])}" for group in groups)


# Where an algorithm really runs, beyond the devices it declares (nothing refuses an undeclared device).
RUNS_ON_HERE = {
    "fp4": "without CUDA, on the CPU in Triton's interpreter: start Python with TRITON_INTERPRET=1 (without it the "
    "quantizer refuses the model before changing it) and use float32 or float16 weights (bfloat16 is refused "
    "there); this runs FP-Quant's pseudo-quantization and is slow",
    "realesrgan_upscale": "the `upscale` extra it needs is for CUDA machines only (its torchvision is a CUDA build "
    "that cannot be imported beside the CPU torch); without the extra, smashing stops with an error naming it",
}
# Every recoverer trains on the CPU too, with one warning when the configuration's device is the CPU.
RECOVERY_ON_CPU = (
    "also on the CPU (slowly): with the configuration's device on the CPU (the default) it logs the warning "
    '"Model is on CPU, this is not recommended for recovery as it may take a long time." and trains there'
)


def _runs_on(name: str, algorithm: Any) -> str:
    declared = ", ".join(algorithm.runs_on)
    here = RUNS_ON_HERE.get(name)
    if here is None and algorithm.algorithm_group == "recoverer" and "cpu" not in algorithm.runs_on:
        here = RECOVERY_ON_CPU
    return f"{declared} (declared); {here}" if here else declared


def _needs(algorithm: Any) -> str:
    needs = [
        what
        for flag, what in (
            ("tokenizer_required", "a tokenizer (`smash_config.add_tokenizer`)"),
            ("processor_required", "a processor (`smash_config.add_processor`)"),
            ("dataset_required", "data (`smash_config.add_data`)"),
        )
        if getattr(algorithm, flag, False)
    ]
    return ", ".join(needs) if needs else "nothing"


def render() -> str:
    from velto.config.smash_space import ALGORITHM_GROUPS, SMASH_SPACE

    from veltix.algorithms.registry import DEPRECATED, KEPT_BY_UNDO, SUPPORTS, VELTIX_ALGORITHMS
    from veltix.algorithms.resampling.pipeline_adapter import SUPPORTED_PIPELINES
    from veltix.algorithms.resampling import VeltoResampler

    space = SMASH_SPACE
    names = sorted(space.algorithms, key=lambda n: ALGORITHM_GROUPS.index(space.algorithms[n].algorithm_group))
    lines = [HEADER, "| algorithm | group | what it does | deprecated |", "| --- | --- | --- | --- |"]
    for name in names:
        algorithm = space.algorithms[name]
        deprecated = f"yes: use {DEPRECATED[name]}" if name in DEPRECATED else ""
        lines.append(
            f"| [`{name}`](#{name}) | {algorithm.algorithm_group} | {_cell(_summary(algorithm))} | {_cell(deprecated)} |"
        )
    for name in names:
        algorithm = space.algorithms[name]
        if isinstance(algorithm, VeltoResampler):
            supports = "these pipelines only: " + ", ".join(sorted(SUPPORTED_PIPELINES)) + " (not Stable Diffusion)"
        elif name in VELTIX_ALGORITHMS:
            supports = SUPPORTS[name]
        else:
            supports = "the host's own algorithm (in this stand-in it leaves the model as it is)"
        undo = KEPT_BY_UNDO.get(name, "yes: the model's callables are exactly what they were")
        lines += [
            "",
            f"## {name}",
            "",
            _summary(algorithm),
            "",
            f"- Group: {algorithm.algorithm_group}",
            f"- Supports: {supports}",
            f"- Needs attached: {_needs(algorithm)}",
            f"- Runs on: {_runs_on(name, algorithm)}",
            f"- Combines with: {_combines_with(space, name, ALGORITHM_GROUPS)}",
            f"- Undo restores the model: {undo}",
            f"- Deprecated: {'yes, in favour of ' + DEPRECATED[name] if name in DEPRECATED else 'no'}",
        ]
        rows = _hyperparameter_rows(space, name)
        if rows:
            lines += ["", "| hyperparameter | default | legal values | description |", "| --- | --- | --- | --- |"]
            lines += rows
        else:
            lines += ["", "No hyperparameters."]
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="only tell whether the file is up to date")
    args = parser.parse_args()
    text = render()
    if args.check:
        if not REFERENCE.exists() or REFERENCE.read_text(encoding="utf-8") != text:
            print(f"{REFERENCE} is stale: run .venv/bin/python tools/algorithms_reference.py", file=sys.stderr)
            return 1
        return 0
    REFERENCE.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
