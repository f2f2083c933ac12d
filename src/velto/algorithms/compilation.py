"""Base of the host's "compiler" algorithm group and its "torch_compile" compiler."""

from __future__ import annotations

from typing import Any

from velto.algorithms import VeltoAlgorithmBase


class VeltoCompiler(VeltoAlgorithmBase):
    """Files its subclasses under the algorithm group "compiler"."""

    algorithm_group = "compiler"


class TorchCompileCompiler(VeltoCompiler):
    """The host's "torch_compile" compiler. In this stand-in it leaves the model as it is: compiling
    changes no result, only speed, and the host's compiler is not what veltix builds."""

    algorithm_name = "torch_compile"
    references: dict[str, str] = {}
    tokenizer_required = False
    processor_required = False
    dataset_required = False
    runs_on = ["cpu", "cuda"]
    # The algorithms that combine with compilation list "torch_compile" themselves.
    compatible_algorithms: dict[str, list[str]] = {}

    def model_check_fn(self, model: Any) -> bool:
        return True

    def _apply(self, model: Any, smash_config: Any) -> Any:
        return model
