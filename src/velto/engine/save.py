"""Stand-in for the host framework's save behaviours (`velto.engine.save`); an algorithm's `save_fn` picks one."""

from enum import Enum


class SAVE_FUNCTIONS(Enum):  # noqa: N801 - the host's name
    """How a model smashed with an algorithm is saved and loaded again."""

    original = "original"  # save the model as its own library saves it
    pickled = "pickled"  # pickle the whole model object
    save_before_apply = "save_before_apply"  # save the unsmashed model; reapply on load
    reapply = "reapply"  # save the model as it is; reapply the algorithm on load
