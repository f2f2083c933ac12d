// HeadAdapter: makes the parameters of the model's one output head trainable: the single linear layer
// held directly by the model under an attribute whose name contains "head".
#include "in_place_adapter.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vr = veltix::recovery;

namespace {

vn::Globals G;

constexpr const char* kDoc = "Adapter for finetuning the model's head while keeping the backbone as is.";
constexpr const char* kNotOneHead = "Found multiple heads but expected only one: ";
constexpr const char* kNotOneHeadEnd = ". Skipping head finetuning.";

py::tuple activate(py::handle, py::handle model, vn::Varargs, vn::Kwargs) {
    // getmembers sorts by name and evaluates properties, as a user listing the model would see it.
    py::object members = G[VN_NAME("inspect")].attr(VN_NAME("getmembers"))(model);
    py::object linear = G[VN_NAME("torch")].attr(VN_NAME("nn")).attr(VN_NAME("Linear"));
    py::list names, heads;
    for (py::handle member : members) {
        py::tuple pair = vn::unpack(member, 2);
        if (!vn::isinstance(pair[1], linear)) continue;
        if (!vn::contains(vn::call_method(pair[0], VN_NAME("lower")), py::str("head"))) continue;
        names.append(pair[0]);
        heads.append(pair[1]);
    }
    if (py::len(heads) != 1) {
        G[VN_NAME("velto_logger")].attr(VN_NAME("warning"))(py::str(kNotOneHead + vn::repr_of(names) + kNotOneHeadEnd));
        return py::make_tuple(model, 0, 0);
    }
    py::object is_trainable = G[VN_NAME("utils")].attr(VN_NAME("is_trainable"));
    py::object activated = py::int_(0), skipped = py::int_(0);
    for (py::handle param : vn::call_method(heads[0], VN_NAME("parameters"))) {
        py::object numel = vn::call_method(param, VN_NAME("numel"));
        if (vn::truthy(vn::call(is_trainable, param))) {
            vn::set(param, VN_NAME("requires_grad"), py::handle(Py_True));
            activated = activated + numel;
        } else {
            skipped = skipped + numel;
        }
    }
    return py::make_tuple(model, activated, skipped);
}

}  // namespace

PYBIND11_MODULE(head, m) {
    vn::Module mod(m, G);
    vr::import_adapter_support(mod);
    mod.import("velto.logging.logger", "velto_logger");
    mod.import_module("inspect", "inspect");
    mod.import_module("torch", "torch");
    vr::in_place_adapter(mod, G, "HeadAdapter", "head", kDoc)
        .def_classmethod("activate", {"cls", "model", vn::varargs(), vn::varkw()}, activate)
        .finish();
}
