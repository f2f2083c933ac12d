"""docs/algorithms.md is what tools/algorithms_reference.py makes from the registry and the configuration space,
and it answers what a new user otherwise learns by trial."""

import re
import runpy
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
REFERENCE = ROOT / "docs" / "algorithms.md"


def sections():
    text = REFERENCE.read_text(encoding="utf-8")
    return dict(re.findall(r"^## (\S+)\n(.*?)(?=^## |\Z)", text, flags=re.S | re.M))


def test_the_reference_is_up_to_date():
    tool = runpy.run_path(str(ROOT / "tools" / "algorithms_reference.py"), run_name="algorithms_reference")
    assert REFERENCE.read_text(encoding="utf-8") == tool["render"](), (
        "docs/algorithms.md is stale: run .venv/bin/python tools/algorithms_reference.py"
    )


def test_every_registered_algorithm_is_described():
    from velto.config.smash_space import SMASH_SPACE

    from veltix.algorithms.registry import DEPRECATED, KEPT_BY_UNDO, RESAMPLERS, SUPPORTS, VELTIX_ALGORITHMS

    assert set(sections()) == set(SMASH_SPACE.algorithms)
    assert set(SUPPORTS) == set(VELTIX_ALGORITHMS) - {cls.algorithm_name for cls in RESAMPLERS}
    assert set(KEPT_BY_UNDO) | set(DEPRECATED) <= set(VELTIX_ALGORITHMS)


def test_what_users_otherwise_learn_by_trial():
    found = sections()
    assert "these pipelines only: FluxKontextPipeline, FluxPipeline," in found["progressive_resolution"]
    assert "StableDiffusion" not in found["progressive_resolution"].split("(not Stable Diffusion)")[0]
    assert "- Supports: FLUX pipelines only" in found["block_caching"]
    assert "not language models" in found["periodic"]
    for name, instead in (("block_caching", "`periodic`"), ("taylor", "`periodic` with cache_mode 'taylor'"),
                          ("taylor_auto", "`auto` with cache_mode 'taylor'")):
        assert f"- Deprecated: yes, in favour of {instead}" in found[name]
    assert "- Deprecated: no" in found["periodic"]
    assert "| `periodic_cache_interval` | `2` | an integer from 1 to 7 |" in found["periodic"]
    assert "| a number from 0.001 to 0.2 |" in found["adaptive"]
    assert "- Undo restores the model: no: the FP4 layers stay" in found["fp4"]
    assert "- Undo restores the model: yes" in found["prompt_trim"]
    assert "- Needs attached: a tokenizer" in found["prompt_trim"]
    assert "resampler: `progressive_resolution`, `bottleneck`" in found["periodic"]
