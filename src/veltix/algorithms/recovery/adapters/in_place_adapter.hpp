// The adapters that only switch existing parameters to trainable (bias, norm, head) share one class
// shape: used as classes, no hyperparameters, the base's no-op pre-smash hook, and a class-level
// `activate(model, *args, **kwargs)` that returns (model, activated, skipped) element counts. Each
// module includes this header once and passes its own globals.
#pragma once

#include "veltix/native/native.hpp"

namespace veltix::recovery {
namespace py = pybind11;
namespace vn = veltix::native;

// Binds what every adapter module reads at call time: the base `VeltoAdapter` and the adapter
// utilities as the module `utils` (looked up through the module, so a test may replace either).
inline void import_adapter_support(vn::Module& mod) {
    mod.import("veltix.algorithms.recovery.adapters", "VeltoAdapter");
    mod.import_module("veltix.algorithms.recovery.adapters.utils", "utils");
}

// The adapter class with its prefix and an empty declaration; the caller adds `activate` and finishes it.
inline vn::Class in_place_adapter(vn::Module& mod, const vn::Globals& G, const char* name, const char* prefix,
                                  const char* doc) {
    vn::Class cls(mod, name, py::make_tuple(G[VN_NAME("VeltoAdapter")]), doc);
    cls.attr("adapter_prefix", py::str(prefix))
        .def_classmethod("get_hyperparameters", {"cls", vn::varargs(), vn::varkw()},
                         [](py::handle, vn::Varargs, vn::Kwargs) { return py::list(); });
    return cls;
}

// (model, activated, skipped) from a utility's (activated, skipped) result, which must be a pair.
inline py::tuple with_counts(py::handle model, py::handle counts) {
    py::tuple pair = vn::unpack(counts, 2);
    return py::make_tuple(model, pair[0], pair[1]);
}

}  // namespace veltix::recovery
