// StepSchedule: the abstract base of the step schedules. One int per denoising step, 1 = run the
// backbone, 0 = serve the step from the cache mode. Subclasses rebuild the list in `rescale`.
#include <string>

#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

vn::Globals G;

constexpr const char* kNegativeIndex = "Index cannot be negative";

py::object entries(py::handle self) { return self.attr(VN_NAME("schedule")); }

// The step count as the instance reports it (a subclass may define `num_steps` otherwise).
py::object num_steps_of(py::handle self) { return self.attr(VN_NAME("num_steps")); }

// One entry with strict bounds: no counting from the end, an exact int (or None) out.
py::object get_iter(py::handle self, vn::Int idx) {
    if (idx.value < 0) vn::raise(PyExc_ValueError, kNegativeIndex);
    py::object list = entries(self);
    const Py_ssize_t n = vn::length(list);
    if (idx.value >= n)
        vn::raise(PyExc_IndexError, "Index " + vn::str_of(idx.obj) + " out of bounds for schedule of length " +
                                        std::to_string(n));
    py::object entry = vn::getitem(list, idx.value);
    vn::check_int_result(entry, "StepSchedule.get_iter");
    return entry;
}

}  // namespace

PYBIND11_MODULE(step_schedule, m) {
    vn::Module mod(m, G);
    py::object abc = mod.import("abc", "ABC");

    vn::Class(mod, "StepSchedule", py::make_tuple(abc),
              "Base of the step schedules: one entry per denoising step, 1 = compute, 0 = serve from cache.")
        .def("__init__", {"self"},
             [](py::handle self) { self.attr(VN_NAME("schedule")) = py::list(); })
        .def_property(
            "copy", [](py::handle self) { return vn::new_list(entries(self)); },
            "A new list with the schedule's entries.")
        .def_property(
            "num_steps", [](py::handle self) { return vn::length(entries(self)); }, "The number of steps (entries).")
        .def("adapt_before_step", {"self", "step", vn::opt("latent", py::none()), vn::varkw()},
             [](py::handle, long long, py::handle, vn::Kwargs) {},
             "Hook before the first backbone call of a step; may change entries.")
        .def("adapt_after_step", {"self", "step", "noise_pred", vn::opt("latent", py::none()), vn::varkw()},
             [](py::handle, long long, py::handle, py::handle, vn::Kwargs) {},
             "Hook after the first backbone call of a step; may change entries.")
        .def("get_iter", {"self", "idx"}, get_iter)
        .def(
            "reset", {"self", "num_steps"},
            [](py::handle self, vn::Int n) {
                // Through the instance: a `rescale` installed on this one object wins over the class's.
                vn::call_method(self, VN_NAME("rescale"), n.obj);
            },
            "Rebuild the schedule for `num_steps` steps.")
        .def_abstract("rescale", {"self", "num_steps", vn::varkw()}, [](py::handle, long long, vn::Kwargs) {},
                      "Rebuild `schedule` with one entry per step.")
        .def("set_params", {"self", vn::varkw()}, [](py::handle, vn::Kwargs) {})
        .def("__len__", {"self"}, [](py::handle self) { return vn::expect_int(num_steps_of(self), "num_steps"); })
        .def("__getitem__", {"self", "idx"},
             [](py::handle self, vn::Int idx) { return vn::call_method(self, VN_NAME("get_iter"), idx.obj); })
        .def("__str__", {"self"},
             [](py::handle self) {
                 return "StepSchedule(steps=" + vn::str_of(num_steps_of(self)) +
                        ", schedule=" + vn::repr_of(entries(self)) + ")";
             })
        .finish();
}
