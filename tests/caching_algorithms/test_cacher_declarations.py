"""What every caching algorithm class declares to the host: class attributes, documentation,
hyperparameter declarations with their exact descriptions, operations and bindings."""

import inspect

import pytest
from ConfigSpace import (
    CategoricalHyperparameter,
    OrdinalHyperparameter,
    UniformFloatHyperparameter,
)

from velto.algorithms.caching import VeltoCacher
from velto.config.hyperparameters import Boolean
from veltix.algorithms.caching.block_caching import BlockCachingCacher
from veltix.algorithms.caching.interval_caching import PeriodicCacher
from veltix.algorithms.caching.speed_caching import AutoCacher
from veltix.algorithms.caching.taylor_interval_caching import TaylorCacher
from veltix.algorithms.caching.taylor_speed_caching import TaylorAutoCacher
from veltix.algorithms.caching.threshold_caching import AdaptiveCacher

INTERVAL = "How many model steps to skip in a row. Higher is faster, but reduces quality."
START = "How many steps to wait before starting to cache."
CUSTOM = (
    "Enables caching for custom models. When enabled, the cache helper must be manually configured "
    "to work with the specific model architecture."
)
ORDER = "Taylor expansion order; higher is more accurate, slower."
SPEED = (
    "Controls inference latency. Lower values yield faster inference but may compromise quality."
)
MODE_FULL = (
    "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor expansion "
    "for more accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward "
    "Differentiation Formula cache mode, and midpoint uses a mix of interpolation and extrapolation "
    "for better results."
)
MODE_ADAPTIVE = (
    "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor expansion "
    "for a more accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses "
    "Backward Differentiation Formula cache mode."
)
MODE_AUTO = MODE_FULL.replace("Controls cache mode.", "Controls caching mode.")
OBJECTIVE = (
    "Controls the objective of the caching schedule. Fidelity yields high similarityto the outputs "
    "of base model, while quality objective prioritizes quality."
)
THRESHOLD = (
    "How much the difference between the current and previous latent can be before caching.Higher "
    "is faster, but reduces quality."
)
SKIP = "How many steps are allowed to be skipped in a row. Higher is faster, but reduces quality."
MODES = ("default", "taylor", "ab", "bdf", "midpoint")


def ordinal(name, first, last, default, desc):
    return (OrdinalHyperparameter, name, tuple(range(first, last + 1)), default, desc)


def categorical(name, choices, default, desc):
    return (CategoricalHyperparameter, name, tuple(choices), default, desc)


def uniform(name, lower, upper, default, desc):
    return (UniformFloatHyperparameter, name, (lower, upper), default, desc)


CUSTOM_MODEL = (Boolean, "custom_model", (False, True), False, CUSTOM)

# class -> declared hyperparameters, in order: (kind, short name, values or bounds, default, desc)
DECLARATIONS = {
    PeriodicCacher: [
        ordinal("cache_interval", 1, 7, 2, INTERVAL),
        ordinal("start_step", 0, 10, 2, START),
        categorical("cache_mode", MODES, "default", MODE_FULL),
        CUSTOM_MODEL,
    ],
    AdaptiveCacher: [
        uniform("threshold", 0.001, 0.2, 0.01, THRESHOLD),
        ordinal("max_skip_steps", 1, 5, 4, SKIP),
        categorical("cache_mode", MODES[:4], "default", MODE_ADAPTIVE),
        CUSTOM_MODEL,
    ],
    AutoCacher: [
        # the speed-target schedule refuses 0.0: the declared range starts above it
        uniform("speed_factor", 0.01, 1.0, 0.5, SPEED),
        categorical("cache_mode", MODES, "default", MODE_AUTO),
        categorical("objective", ("fidelity", "quality"), "fidelity", OBJECTIVE),
        CUSTOM_MODEL,
    ],
    TaylorCacher: [
        ordinal("max_order", 1, 4, 2, ORDER),
        ordinal("cache_interval", 1, 7, 2, INTERVAL),
        ordinal("start_step", 0, 10, 2, START),
    ],
    TaylorAutoCacher: [
        uniform("speed_factor", 0.01, 1.0, 0.5, SPEED),
        ordinal("max_order", 1, 4, 1, ORDER),
    ],
    BlockCachingCacher: [
        ordinal("cache_interval", 1, 7, 2, INTERVAL),
        ordinal("start_step", 0, 10, 2, START),
    ],
}

QUANTIZERS = ["hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"]
SHARED = {
    "factorizer": ["qkv_diffusers"],
    "distiller": ["hyper"],
    "compiler": ["torch_compile", "stable_fast"],
    "quantizer": QUANTIZERS,
}
RESAMPLERS = {"resampler": ["bottleneck", "progressive_resolution"]}
RING = {"distributer": ["ring_attn"]}
KERNEL = {"kernel": ["flash_attn3"]}

# class -> (algorithm_name, compatible_algorithms, documentation)
ATTRIBUTES = {
    PeriodicCacher: (
        "periodic",
        {**SHARED, **KERNEL, **RESAMPLERS},
        "Implement periodic caching for Image-Gen and Video-Gen models.\n\nAfter a configurable "
        "`start_step`, periodic caching computes the output of the backbone (can be a UNet or a "
        "Transformer) every `cache_interval` steps and reuses this cached output for the remaining "
        "steps.",
    ),
    AdaptiveCacher: (
        "adaptive",
        {**SHARED, **KERNEL},
        "Implement adaptive caching for Image-Gen models.\n\nAdaptive caching adjusts caching "
        "dynamically for each prompt, determining the optimal inference steps to reuse cached "
        "outputs.",
    ),
    AutoCacher: (
        "auto",
        {**SHARED, **RING, **KERNEL, **RESAMPLERS},
        "Implement auto caching for Image-Gen and Video-Gen models.\n\nGiven a `speed_factor` "
        "(e.g., 0.5 to halve latency), auto caching determines the optimal caching schedule to "
        "achieve the desired latency reduction.",
    ),
    TaylorCacher: (
        "taylor",
        {**SHARED, **KERNEL},
        "Implement Taylor expansion-based caching for Image-Gen and Video-Gen models.\n\nTaylor "
        "caching approximates the output of the backbone (UNet or Transformer) using Taylor series "
        "expansion. It computes the actual output at configurable intervals and uses Taylor "
        "approximation for intermediate steps, providing a balance between performance and "
        "accuracy.",
    ),
    TaylorAutoCacher: (
        "taylor_auto",
        {**SHARED, **RING, **KERNEL},
        "Implement auto caching for Image-Gen and Video-Gen models.\n\nGiven a `speed_factor` "
        "(e.g., 0.5 to halve latency), auto caching determines the optimal caching schedule to "
        "achieve the desired latency reduction. This version uses Taylor expansion for more "
        "accurate approximation.",
    ),
    BlockCachingCacher: (
        "block_caching",
        {
            **SHARED,
            "quantizer": ["diffusers_int8", "diffusers_higgs", "fp8", "torchao"],
            **KERNEL,
        },
        "Implement caching for Flux models.\n\nFlux caching works similarly to periodic caching, "
        "but stores outputs of the transformer blocks instead of the output of the whole backbone.",
    ),
}
CLASSES = list(DECLARATIONS)


def described(hyperparameter):
    """(kind, name, values or bounds, default, desc) of a declaration, as the tables write it."""
    if isinstance(hyperparameter, OrdinalHyperparameter):
        values = tuple(hyperparameter.sequence)
    elif isinstance(hyperparameter, CategoricalHyperparameter):
        values = tuple(hyperparameter.choices)
    else:
        assert hyperparameter.log is False
        values = (hyperparameter.lower, hyperparameter.upper)
    assert set(hyperparameter.meta) == {"desc"}
    return (
        type(hyperparameter),
        hyperparameter.name,
        values,
        hyperparameter.default_value,
        hyperparameter.meta["desc"],
    )


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_hyperparameter_declarations(cls):
    first, second = cls().get_hyperparameters(), cls().get_hyperparameters()
    assert [described(h) for h in first] == DECLARATIONS[cls]
    assert first is not second and first == second
    assert all(a is not b for a, b in zip(first, second))
    for got, want in zip(map(described, first), DECLARATIONS[cls]):  # ints stay ints, floats floats
        assert [type(v) for v in (*got[2], got[3])] == [type(v) for v in (*want[2], want[3])]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_class_attributes_and_protocol(cls):
    name, partners, doc = ATTRIBUTES[cls]
    assert issubclass(cls, VeltoCacher) and cls.algorithm_group == "cacher"
    assert cls.__doc__ == doc
    assert cls.algorithm_name == name
    assert cls.references == {} and cls.runs_on == ["cpu", "cuda", "accelerate"]
    assert cls.tokenizer_required is cls.processor_required is cls.dataset_required is False
    assert cls.compatible_algorithms == partners
    assert list(cls.compatible_algorithms) == list(partners)  # groups in declared order

    algorithm = cls()
    packages = algorithm.import_algorithm_packages()
    assert packages == {} and packages is not algorithm.import_algorithm_packages()
    assert vars(algorithm) == {}  # stateless
    operations = [n for n in vars(cls) if callable(vars(cls)[n]) and not n.startswith("__")]
    expected = ["get_hyperparameters", "model_check_fn", "_apply", "import_algorithm_packages"]
    if cls is TaylorAutoCacher:
        expected.insert(2, "get_cache_orders")
    assert operations == expected
    assert list(inspect.signature(cls._apply).parameters) == ["self", "model", "smash_config"]


def test_declared_defaults_configure_through_the_host():
    """Each class's declarations register with the host under prefixed names."""
    from velto.config.smash_config import SmashConfig
    from velto.config.smash_space import SmashSpace

    space = SmashSpace()
    for cls in CLASSES:
        space.register_algorithm(cls)
    config = SmashConfig(space=space)
    assert config["periodic_cache_interval"] == 2 and config["taylor_max_order"] == 2
    assert config["taylor_auto_max_order"] == 1 and config["adaptive_threshold"] == 0.01
    for name in ("auto_speed_factor", "taylor_auto_speed_factor"):
        with pytest.raises(ValueError):
            config[name] = 0.0  # refused when configured, not mid-run
