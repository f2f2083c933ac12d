// BiasAdapter: makes every bias of the model trainable.
#include "in_place_adapter.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vr = veltix::recovery;

namespace {

vn::Globals G;

constexpr const char* kDoc = "Adapter for bias finetuning.";

py::tuple activate(py::handle, py::handle model, vn::Varargs, vn::Kwargs) {
    py::object unfreeze = G[VN_NAME("utils")].attr(VN_NAME("unfreeze_parameters_by_name"));
    // The utility must return exactly two values, activated then skipped; with_counts puts the
    // model in front, so (10, 4) becomes (model, 10, 4).
    return vr::with_counts(model, vn::call_kw(unfreeze, {model}, {{VN_NAME("target_modules"), py::make_tuple("bias")}}));
}

}  // namespace

PYBIND11_MODULE(bias, m) {
    vn::Module mod(m, G);
    // Must run before in_place_adapter, which reads VeltoAdapter out of G straight away as the
    // base class.
    vr::import_adapter_support(mod);
    vr::in_place_adapter(mod, G, "BiasAdapter", "bias", kDoc)
        .def_classmethod("activate", {"cls", "model", vn::varargs(), vn::varkw()}, activate)
        .finish();
}
