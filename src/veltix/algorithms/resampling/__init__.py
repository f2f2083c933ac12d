"""Stand-in for the sibling package of resampling and its group base. Resampling: denoising steps at lower resolutions, raised to the requested one during a run.

`VeltoResampler` is the base of the resampling algorithm classes, which the host files under its
algorithm group "resampler". The package stays light: the algorithms, the resampler, the stage
schedule and the pipeline adapters live in their own modules.
"""

from velto.algorithms import VeltoAlgorithmBase


class VeltoResampler(VeltoAlgorithmBase):
    """Files its subclasses under the algorithm group "resampler"."""

    algorithm_group = "resampler"
