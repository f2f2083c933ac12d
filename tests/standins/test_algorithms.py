"""The host's algorithm bases, as native code builds algorithm classes from them."""

import pytest

from velto.algorithms.caching import VeltoCacher
from velto.algorithms.pruning import VeltoPruner
from velto.engine.save import SAVE_FUNCTIONS


def test_classes_built_through_the_metaclass_are_algorithms():
    namespace = {
        "algorithm_name": "sample",
        "save_fn": SAVE_FUNCTIONS.reapply,
        "model_check_fn": lambda self, model: True,
        "_apply": lambda self, model, smash_config: model,
    }
    cls = type(VeltoCacher)("SampleCacher", (VeltoCacher,), namespace)
    algorithm = cls()
    assert algorithm.algorithm_group == "cacher"
    assert algorithm.get_hyperparameters() == [] and algorithm.import_algorithm_packages() == {}
    assert algorithm._apply("model", None) == "model"
    assert VeltoPruner.algorithm_group == "pruner" and VeltoPruner.save_fn is None


def test_the_protocol_operations_are_abstract():
    incomplete = type(VeltoCacher)(
        "Incomplete", (VeltoCacher,), {"model_check_fn": lambda self, m: True}
    )
    with pytest.raises(TypeError):
        incomplete()
