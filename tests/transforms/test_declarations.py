"""What the four transform classes declare to the host: group, attributes, references, partners and
hyperparameters (kinds, values, defaults, exact descriptions), and that the host registers them."""

import pytest
from ConfigSpace import CategoricalHyperparameter, Constant, OrdinalHyperparameter, UniformIntegerHyperparameter

from velto.config.hyperparameters import Boolean
from velto.engine.save import SAVE_FUNCTIONS
from veltix.algorithms.decoding import VeltoDecoder
from veltix.algorithms.decoding.row_parallel_decoding import ZipARDecoder
from veltix.algorithms.distributing import VeltoDistributer
from veltix.algorithms.distributing.ring import RingDistributer
from veltix.algorithms.enhancers import VeltoEnhancer
from veltix.algorithms.enhancers.upscale import RealESRGANEnhancer
from veltix.algorithms.pruning.prompt_trim import PaddingPruner

# class -> (group base, name, runs_on, tokenizer_required, reference keys, partner groups,
#           [(kind, short name, values, default, desc)])
DECLARATIONS = {
    RingDistributer: (
        VeltoDistributer, "ring_attn", ["cuda"], False, ["Implementation", "Paper"],
        ["compiler", "cacher", "quantizer", "factorizer", "pruner", "resampler"],
        [
            (Boolean, "convert_to_f32", (False, True), True,
             "Allowing intermediate computations in the attention mechanism to be upcast to 32-bit."),
            (CategoricalHyperparameter, "rotate_method", ("ALL_TO_ALL", "ALL_GATHER"), "ALL_TO_ALL",
             "The method to use for rotating the computations."),
        ],
    ),
    PaddingPruner: (
        None, "prompt_trim", ["cpu", "cuda", "accelerate"], True, [],
        ["factorizer", "distiller", "cacher", "compiler", "quantizer", "kernel", "resampler"],
        [(OrdinalHyperparameter, "min_sequence_length", (32, 64, 128, 256), 64,
          "Minimum sequence length used to embed a prompt.")],
    ),
    RealESRGANEnhancer: (
        VeltoEnhancer, "realesrgan_upscale", ["cpu", "cuda", "accelerate"], False, ["Paper", "GitHub"],
        ["cacher", "distiller", "compiler", "quantizer", "factorizer"],
        [(Constant, name, (value,), value, None) for name, value in [
            ("outscale", 4), ("tile", 0), ("tile_pad", 10), ("pre_pad", 0), ("face_enhance", False),
            ("fp32", False), ("netscale", 4)]],
    ),
    ZipARDecoder: (
        VeltoDecoder, "zipar", ["cpu", "cuda"], False, ["GitHub", "Paper"], [],
        [(UniformIntegerHyperparameter, "window_size", (1, 24), 8,
          "Number of token columns between two decoding heads. Lower is faster but may affect quality.")],
    ),
}


def values(hyperparameter):
    if isinstance(hyperparameter, UniformIntegerHyperparameter):
        return (hyperparameter.lower, hyperparameter.upper)
    if isinstance(hyperparameter, Constant):
        return (hyperparameter.value,)
    return tuple(getattr(hyperparameter, "choices", None) or hyperparameter.sequence)


@pytest.mark.parametrize("cls", list(DECLARATIONS), ids=lambda c: c.__name__)
def test_declaration(cls):
    from veltix.algorithms.registry import VELTIX_ALGORITHMS

    base, name, runs_on, tokenizer, references, partners, declared = DECLARATIONS[cls]
    algorithm = cls()
    assert base is None or issubclass(cls, base)
    assert VELTIX_ALGORITHMS[name] is cls and algorithm.algorithm_name == name
    assert algorithm.runs_on == runs_on and algorithm.tokenizer_required is tokenizer
    assert algorithm.processor_required is False and algorithm.dataset_required is False
    assert list(algorithm.references) == references and list(algorithm.compatible_algorithms) == partners
    if cls is not RealESRGANEnhancer:  # the upscaler's libraries are an optional extra
        assert algorithm.import_algorithm_packages() == {}
    got = algorithm.get_hyperparameters()
    assert [
        (type(h), h.name, values(h), h.default_value, (h.meta or {}).get("desc")) for h in got
    ] == declared


def test_class_details():
    assert RingDistributer.__doc__.splitlines()[0] == (
        "Distributed attention on multiple GPUs computation by using the torch native ring attention "
        "implementation."
    )
    assert RingDistributer.__annotations__["runs_on"] == list[str] and "references" not in RingDistributer.__annotations__
    assert PaddingPruner.save_fn is SAVE_FUNCTIONS.reapply and PaddingPruner.algorithm_group == "pruner"
    assert PaddingPruner.compatible_algorithms["cacher"] == [
        "adaptive", "auto", "deepcache", "fora", "fastercache", "pab", "periodic"
    ]
    assert RealESRGANEnhancer.compatible_algorithms["cacher"][:3] == ["auto", "taylor_auto", "block_caching"]
    assert ZipARDecoder.compatible_algorithms == {} and ZipARDecoder.save_fn is None
