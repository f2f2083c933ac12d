"""Stand-in for the host framework's base of the "pruner" algorithm group."""

from velto.algorithms import VeltoAlgorithmBase


class VeltoPruner(VeltoAlgorithmBase):
    """Files its subclasses under the algorithm group "pruner"."""

    algorithm_group = "pruner"
