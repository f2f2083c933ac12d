"""The tiny pipelines run fastest on one thread, and several threads per test slow to a crawl when
other jobs share the machine; the setting is restored after each test."""
import pytest
import torch


@pytest.fixture(autouse=True)
def one_torch_thread():
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)
