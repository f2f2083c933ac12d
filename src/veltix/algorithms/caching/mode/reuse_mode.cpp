// ReuseMode, the cache mode "default": serves every skipped step with the last computed prediction,
// held by reference.
#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

vn::Globals G;

constexpr const char* kEmpty = "Cache is empty";

}  // namespace

PYBIND11_MODULE(reuse_mode, m) {
    vn::Module mod(m, G);
    py::object base = mod.import("veltix.algorithms.caching.mode.cache", "Cache");

    vn::Class(mod, "ReuseMode", py::make_tuple(base),
              "Cache mode that reuses the most recent noise prediction for every served step.")
        .def("__init__", {"self"}, [](py::handle self) { vn::set(self, VN_ATTR("cache"), py::none()); })
        .def("put", {"self", "noise_pred", vn::varkw()},
             [](py::handle self, py::handle noise_pred, vn::Kwargs) { vn::set(self, VN_ATTR("cache"), noise_pred); })
        .def("get", {"self", vn::varkw()},
             [](py::handle self, vn::Kwargs) {
                 py::object cached = vn::get(self, VN_ATTR("cache"));
                 if (cached.is_none()) vn::raise(PyExc_ValueError, kEmpty);
                 return cached;
             })
        .def("reset", {"self"}, [](py::handle self) { vn::set(self, VN_ATTR("cache"), py::none()); })
        .finish();
}
