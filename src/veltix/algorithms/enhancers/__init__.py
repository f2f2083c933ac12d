"""Enhancers: post-processing of generated outputs.

`VeltoEnhancer` is the base of the enhancer algorithm classes, which the host files under its
algorithm group "enhancer".
"""

from velto.algorithms import VeltoAlgorithmBase


class VeltoEnhancer(VeltoAlgorithmBase):
    """Files its subclasses under the algorithm group "enhancer"."""

    algorithm_group = "enhancer"
