"""Fixtures of the search agent's tests: a recording logger in place of the host's in the agent's
modules, and CUDA reported available where the agent's searches must run."""

import importlib

import pytest
import torch

from agent.doubles import LogRecorder

MODULES = ("quick_search", "agent_search_tools", "sampled_search", "tuning_agent")


@pytest.fixture
def agent_log(monkeypatch):
    recorder = LogRecorder()
    for name in MODULES:
        module = importlib.import_module(f"veltix.tuning_agent.{name}")
        monkeypatch.setattr(module, "velto_logger", recorder)
    return recorder


@pytest.fixture
def cuda(monkeypatch):
    """The agent's searches refuse to run without CUDA; the evaluation itself runs on the CPU."""
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
