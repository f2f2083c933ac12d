"""The registry of quantization methods, by name."""

from __future__ import annotations

import logging

from vllm.model_executor.layers.quantization.base_config import QuantizationConfig

logger = logging.getLogger("vllm")

QUANTIZATION_METHODS: list[str] = []
_CUSTOMIZED_METHOD_TO_QUANT_CONFIG: dict[str, type[QuantizationConfig]] = {}


def register_quantization_config(quantization: str):
    """A class decorator that registers a `QuantizationConfig` subclass under `quantization`."""

    def _wrapper(quant_config_cls: type[QuantizationConfig]) -> type[QuantizationConfig]:
        if quantization in QUANTIZATION_METHODS:
            logger.warning(
                "The quantization method `%s` already exists, and it will be overwritten by the "
                "quantization config %s.",
                quantization,
                quant_config_cls,
            )
        else:
            QUANTIZATION_METHODS.append(quantization)
        if not issubclass(quant_config_cls, QuantizationConfig):
            raise ValueError("The quantization config must be a subclass of `QuantizationConfig`.")
        _CUSTOMIZED_METHOD_TO_QUANT_CONFIG[quantization] = quant_config_cls
        return quant_config_cls

    return _wrapper


def get_quantization_config(quantization: str) -> type[QuantizationConfig]:
    """The configuration class registered under `quantization`."""
    if quantization not in QUANTIZATION_METHODS:
        raise ValueError(f"Invalid quantization method: {quantization}")
    return _CUSTOMIZED_METHOD_TO_QUANT_CONFIG[quantization]
