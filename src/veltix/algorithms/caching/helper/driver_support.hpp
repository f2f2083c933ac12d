// Small pieces the cache driver modules share: integer attributes, the tuple-or-bare output form of a
// backbone, and forwarding settings.
#pragma once

#include "veltix/native/native.hpp"

namespace veltix::caching::driver {
namespace py = pybind11;
namespace vn = veltix::native;

inline long long int_attr(py::handle obj, py::handle name) {
    py::object value = obj.attr(name);
    const long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The prediction inside a backbone output: a tuple's first element, else the output itself. Records
// the form in `return_tuple` so that every prediction goes back to the pipeline in that form.
inline py::object unpack_output(py::handle self, py::handle output) {
    const bool is_tuple = PyTuple_Check(output.ptr());
    self.attr(VN_NAME("return_tuple")) = py::bool_(is_tuple);
    if (!is_tuple) return py::reinterpret_borrow<py::object>(output);
    PyObject* first = PySequence_GetItem(output.ptr(), 0);
    if (!first) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(first);
}

inline py::object pack_output(py::handle as_tuple, py::handle noise_pred) {
    if (vn::truthy(as_tuple)) return py::make_tuple(noise_pred);
    return py::reinterpret_borrow<py::object>(noise_pred);
}

// Every keyword to each cache mode of `cache_list`, in list order, then to the schedule.
inline void forward_settings(py::handle self, vn::Kwargs kwargs) {
    py::object modes = self.attr(VN_NAME("cache_list"));
    for (py::handle mode : modes) vn::call_with(mode.attr(VN_NAME("set_params")), py::tuple(), kwargs.ptr());
    vn::call_with(self.attr(VN_NAME("schedule")).attr(VN_NAME("set_params")), py::tuple(), kwargs.ptr());
}

}  // namespace veltix::caching::driver
