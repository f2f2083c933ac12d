"""Stand-in for the host framework's base of the "quantizer" algorithm group."""

from velto.algorithms import VeltoAlgorithmBase


class VeltoQuantizer(VeltoAlgorithmBase):
    """Files its subclasses under the algorithm group "quantizer"."""

    algorithm_group = "quantizer"
