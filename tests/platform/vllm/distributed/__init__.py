"""Tensor-parallel group of this process: a single rank unless a test patches these functions."""


def get_tensor_model_parallel_rank() -> int:
    return 0


def get_tensor_model_parallel_world_size() -> int:
    return 1
