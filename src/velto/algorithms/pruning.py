"""Base of the host's "pruner" algorithm group."""

from velto.algorithms import VeltoAlgorithmBase


class VeltoPruner(VeltoAlgorithmBase):
    """Files its subclasses under the algorithm group "pruner"."""

    algorithm_group = "pruner"
