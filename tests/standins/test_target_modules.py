"""The host's selection of targeted modules: one call per root that holds any, with paths below it."""

import torch

from velto.config.target_modules import map_targeted_nn_roots


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.blocks = torch.nn.ModuleList([torch.nn.Linear(2, 2), torch.nn.LayerNorm(2)])
        self.head = torch.nn.Linear(2, 2)


def recorder(calls, result=None):
    def fn(attr_name, module, subpaths):
        calls.append((attr_name, module, subpaths))
        return module if result is None else result

    return fn


def test_a_module_is_its_own_root():
    net, calls, replacement = Net(), [], torch.nn.Identity()
    targets = {"include": ["*"], "exclude": ["*norm*", "blocks.1"]}
    out = map_targeted_nn_roots(recorder(calls, replacement), net, targets)
    assert out is replacement
    assert calls == [(None, net, ["blocks", "blocks.0", "head"])]
    assert map_targeted_nn_roots(recorder(calls), net, {"include": ["nothing"], "exclude": []}) is net
    assert len(calls) == 1  # no root holds a targeted module: no call


def test_pipeline_components_are_roots_matched_with_their_name(sd_pipe):
    calls, unet = [], sd_pipe.unet
    targets = {"include": ["unet.conv_*"], "exclude": ["*_out"]}
    out = map_targeted_nn_roots(recorder(calls), sd_pipe, targets)
    assert out is sd_pipe and sd_pipe.unet is unet
    assert calls == [("unet", unet, ["conv_in", "conv_act"])]

    replacement = torch.nn.Identity()
    map_targeted_nn_roots(recorder([], replacement), sd_pipe, {"include": ["vae.*"], "exclude": []})
    assert sd_pipe.vae is replacement
