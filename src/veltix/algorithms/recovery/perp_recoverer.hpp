// What the registered PERP recoverer classes share (adapter_recovery and distill_perp): each fixes the
// arguments of PERPRecoverer's constructor and sets its own class attributes; the in-place and LoRA-only
// variants derive from their task's full recoverer and inherit its lists, never copying them.
#pragma once

#include "veltix/algorithm_class.hpp"

namespace veltix::recovery {
namespace py = pybind11;
namespace vn = veltix::native;
namespace va = veltix::algorithm;

// PERPRecoverer.__init__(self, task_name=..., use_lora=..., use_in_place=..., is_distillation=...); the
// flags pass through unchanged. `G` must hold "PERPRecoverer".
inline void init_perp(const vn::Globals& G, py::handle self, const char* task_name, py::handle use_lora,
                      py::handle use_in_place, bool is_distillation) {
    vn::call_kw(G[VN_NAME("PERPRecoverer")].attr(VN_NAME("__init__")), {self},
                {{VN_NAME("task_name"), py::str(task_name)},
                 {VN_NAME("use_lora"), use_lora},
                 {VN_NAME("use_in_place"), use_in_place},
                 {VN_NAME("is_distillation"), py::bool_(is_distillation)}});
}

// <base>.__init__(self, flag=value, ...): a variant's constructor, which passes its fixed flags to its
// direct base's. `G` must hold the base under its name.
inline void init_base(const vn::Globals& G, const char* base, py::handle self,
                      std::initializer_list<std::pair<const char*, bool>> flags) {
    py::dict kwargs;
    for (const auto& [flag, value] : flags) kwargs[py::str(flag)] = py::bool_(value);
    vn::call_with(G[base].attr(VN_NAME("__init__")), py::make_tuple(self), kwargs);
}

// A task's full recoverer: its algorithm name, whether it needs a tokenizer, its partners and, when
// given, its own device list (otherwise PERPRecoverer's is inherited). The caller adds `__init__`.
inline vn::Class full_recoverer(vn::Module& mod, py::handle base, const char* name, const char* doc,
                                const char* algorithm_name, bool tokenizer_required,
                                const std::vector<const char*>& runs_on, const std::vector<va::Group>& compatible) {
    vn::Class cls(mod, name, py::make_tuple(base), doc);
    cls.attr("algorithm_name", py::str(algorithm_name)).attr("tokenizer_required", py::bool_(tokenizer_required));
    if (!runs_on.empty()) cls.attr("runs_on", va::str_list(runs_on));
    cls.attr("compatible_algorithms", va::partners(compatible));
    return cls;
}

// A variant of a full recoverer: only its algorithm name is its own. The caller adds `__init__`.
inline vn::Class variant_recoverer(vn::Module& mod, py::handle base, const char* name, const char* doc,
                                   const char* algorithm_name) {
    vn::Class cls(mod, name, py::make_tuple(base), doc);
    cls.attr("algorithm_name", py::str(algorithm_name));
    return cls;
}

}  // namespace veltix::recovery
