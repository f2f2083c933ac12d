"""Stand-in for the sibling recovery package and its group base. Recovery: finetuning, distillation and adapters that win
back quality lost by compression.

`VeltoRecoverer` is the base of the recoverer algorithm classes, which the host files under its
algorithm group "recoverer". The package stays light: the recoverers, adapters and finetuners live
in their own modules and are imported where they are used.
"""

from velto.algorithms import VeltoAlgorithmBase


class VeltoRecoverer(VeltoAlgorithmBase):
    """Files its subclasses under the algorithm group "recoverer"; built without arguments."""

    algorithm_group = "recoverer"
