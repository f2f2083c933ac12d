// NormAdapter: makes the parameters of the model's normalisation layers trainable.
#include "in_place_adapter.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vr = veltix::recovery;

namespace {

// Activation passes the model and a list of layer class names to a Python unfreezing helper, and
// the module initialiser exposes that as a class method. The two meet in this table: the
// initialiser fills it through `mod`, and `activate` looks names up in it when called.
vn::Globals G;

constexpr const char* kDoc = "Adapter for norm finetuning.";

// Matched against the class names of the model's submodules.
constexpr const char* kNormClassNames[] = {
    "BatchNorm1d",    "BatchNorm2d",    "BatchNorm3d",    "LayerNorm", "GroupNorm",
    "InstanceNorm1d", "InstanceNorm2d", "InstanceNorm3d", "RMSNorm",   "LlamaRMSNorm",
};

py::tuple activate(py::handle, py::handle model, vn::Varargs, vn::Kwargs) {
    py::object unfreeze = G[VN_NAME("utils")].attr(VN_NAME("unfreeze_submodules_by_class_name"));
    // The unfreezing call is an argument here, so it has finished before `with_counts` receives
    // the model.
    return vr::with_counts(model,
                           vn::call_kw(unfreeze, {model}, {{VN_NAME("target_classes"), G[VN_NAME("NORM_CLASS_NAMES")]}}));
}

}  // namespace

PYBIND11_MODULE(norm, m) {
    vn::Module mod(m, G);
    vr::import_adapter_support(mod);
    // Sized up front, so the loop must fill each slot before the tuple is published.
    py::tuple names(std::size(kNormClassNames));
    for (size_t i = 0; i < std::size(kNormClassNames); ++i) names[i] = py::str(kNormClassNames[i]);
    mod.attr("NORM_CLASS_NAMES", names);
    vr::in_place_adapter(mod, G, "NormAdapter", "norm", kDoc)
        .def_classmethod("activate", {"cls", "model", vn::varargs(), vn::varkw()}, activate)
        .finish();
}
