"""Distributing a model over several devices.

`VeltoDistributer` is the base of the distributing algorithm classes, which the host files under its
algorithm group "distributer". The ring-attention context and the algorithms live in their own
modules.
"""

from velto.algorithms import VeltoAlgorithmBase


class VeltoDistributer(VeltoAlgorithmBase):
    """Files its subclasses under the algorithm group "distributer"."""

    algorithm_group = "distributer"
