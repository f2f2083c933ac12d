// ReuseMode, the cache mode "default": serves every skipped step with the last computed prediction,
// held by reference.
#include "veltix/native/native.hpp"
#include "reuse_mode_own.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
using veltix::caching::mode::ReuseOwn;

namespace {

// Ties this module's names together for the init block; the mode itself looks nothing up in it.
vn::Globals G;

constexpr const char* kEmpty = "Cache is empty";

// Keeps no copy: an in-place change to the tensor after `put` shows up in what `get` serves. Each
// call replaces the one held before.
void store(py::handle self, py::handle noise_pred) { vn::set(self, VN_ATTR("cache"), noise_pred); }

// None, set by `__init__` and `reset`, marks an empty cache. Repeated calls hand out the same
// object.
py::object cached(py::handle self) {
    py::object value = vn::get(self, VN_ATTR("cache"));
    if (value.is_none()) vn::raise(PyExc_ValueError, kEmpty);
    return value;
}

// A named function, not a lambda, because its address also goes into `kOwn`.
void put(py::handle self, py::handle noise_pred, vn::Kwargs) { store(self, noise_pred); }
py::object get(py::handle self, vn::Kwargs) { return cached(self); }

// The initialisers follow the field order of ReuseOwn: two addresses to compare, then two
// functions to call. It has static storage because the capsule keeps only a pointer to it.
const ReuseOwn kOwn{reinterpret_cast<const void*>(&put), reinterpret_cast<const void*>(&get), &store, &cached};

}  // namespace

PYBIND11_MODULE(reuse_mode, m) {
    vn::Module mod(m, G);
    py::object base = mod.import("veltix.algorithms.caching.mode.cache", "Cache");

    vn::Class(mod, "ReuseMode", py::make_tuple(base),
              "Cache mode that reuses the most recent noise prediction for every served step.")
        .def("__init__", {"self"}, [](py::handle self) { vn::set(self, VN_ATTR("cache"), py::none()); })
        .def("put", {"self", "noise_pred", vn::varkw()}, put)
        .def("get", {"self", vn::varkw()}, get)
        .def("reset", {"self"}, [](py::handle self) { vn::set(self, VN_ATTR("cache"), py::none()); })
        .finish();
    // A reader must ask for the capsule under this same name constant, or Python refuses to hand
    // out the pointer.
    m.attr("_own") = py::capsule(&kOwn, veltix::caching::mode::kReuseOwnCapsule);
}
