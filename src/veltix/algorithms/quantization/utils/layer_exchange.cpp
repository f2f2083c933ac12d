// layer_exchange: hands one linear layer of a module tree, found by its dotted path, to a layer function
// that puts a quantized layer in its place. The exchange itself builds, copies and frees nothing.
#include <string>

#include "../exact_types.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vq = veltix::quantization;

namespace {

vn::Globals G;

constexpr const char* kEmptyPath = "Unexpected empty path: ";

constexpr const char* kDoc =
    "Call `quantize_linear_layer_fn(parent, child_name, **kwargs)` for the linear layer at `path` below "
    "`module`.\n\n"
    "`path` joins the attribute names from `module` down to the layer with '.'; the layer function gets "
    "the layer's parent and its attribute name and replaces the layer in place. A leaf that is not a "
    "`torch.nn.Linear` is skipped. Every call hands the layer function a fresh copy of `kwargs`.";

void layer_exchange(py::handle module, py::handle quantize_linear_layer_fn, py::handle path, py::handle kwargs) {
    vq::require_str(path, "path");
    vq::require_dict(kwargs, "kwargs");
    if (vn::length(path) == 0) vn::raise(PyExc_ValueError, kEmptyPath + vn::str_of(path));

    py::list attributes_to_linear = path.attr(VN_NAME("split"))(py::str("."));
    const Py_ssize_t last = static_cast<Py_ssize_t>(attributes_to_linear.size()) - 1;
    py::object parent = py::reinterpret_borrow<py::object>(module);
    for (Py_ssize_t i = 0; i < last; ++i) parent = parent.attr(attributes_to_linear[i]);
    py::object child_name = attributes_to_linear[last];
    py::object child = parent.attr(child_name);

    if (!vn::isinstance(child, G[VN_NAME("torch")].attr("nn").attr("Linear"))) return;
    // A copy per call: the layer function never sees, nor can change, the caller's dict or the default.
    vn::call_with(quantize_linear_layer_fn, py::make_tuple(parent, child_name), kwargs.attr(VN_NAME("copy"))());
}

}  // namespace

PYBIND11_MODULE(layer_exchange, m) {
    vn::Module mod(m, G);
    mod.import_module("torch", "torch");
    // The default `kwargs`: made once, shared by every call that omits it, never changed.
    mod.def("layer_exchange",
            {"module", "quantize_linear_layer_fn", vn::opt("path", py::str("")), vn::opt("kwargs", py::dict())},
            layer_exchange, kDoc);
}
