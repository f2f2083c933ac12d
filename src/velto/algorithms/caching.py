"""Stand-in for the host framework's base of the "cacher" algorithm group."""

from velto.algorithms import VeltoAlgorithmBase


class VeltoCacher(VeltoAlgorithmBase):
    """Files its subclasses under the algorithm group "cacher"."""

    algorithm_group = "cacher"
