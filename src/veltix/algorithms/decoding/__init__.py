"""Decoding algorithms for autoregressive generators.

`VeltoDecoder` is the base of the decoding algorithm classes, which the host files under its
algorithm group "decoder".
"""

from velto.algorithms import VeltoAlgorithmBase


class VeltoDecoder(VeltoAlgorithmBase):
    """Files its subclasses under the algorithm group "decoder"."""

    algorithm_group = "decoder"
