// StepSchedule: the abstract base of the step schedules. One int per denoising step, 1 = run the
// backbone, 0 = serve the step from the cache mode. Subclasses rebuild the list in `rescale`.
#include <string>

#include "veltix/native/native.hpp"
#include "step_schedule_own.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
using veltix::caching::schedule::ScheduleOwn;

namespace {

vn::Globals G;

constexpr const char* kNegativeIndex = "Index cannot be negative";

py::object entries(py::handle self) { return vn::get(self, VN_ATTR("schedule")); }

// The step count as the instance reports it (a subclass may define `num_steps` otherwise).
py::object num_steps_of(py::handle self) { return vn::get(self, VN_ATTR("num_steps")); }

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

Py_ssize_t num_steps(py::handle self) { return vn::length(entries(self)); }
py::object copy(py::handle self) { return vn::new_list(entries(self)); }
py::object getitem(py::handle self, vn::Int idx) { return vn::call_method(self, VN_NAME("get_iter"), idx.obj); }
void adapt_before_step(py::handle, long long, py::handle, vn::Kwargs) {}
void adapt_after_step(py::handle, long long, py::handle, py::handle, vn::Kwargs) {}

// The class's own members as it holds them after `finish` (held for the life of the process, so that
// their identity stays theirs).
PyObject* own_num_steps = nullptr;
PyObject* own_copy = nullptr;
PyObject* own_getitem = nullptr;

// Whether `self.<name>` is the class's own property `member`: a data descriptor found on the class decides
// an attribute read, whatever the instance holds.
bool own_property(py::handle self, py::handle name, PyObject* member) {
    return vn::default_attribute_access(self) && vn::class_attr(self, name).ptr() == member;
}

py::object num_steps_of_schedule(py::handle self) {
    if (own_property(self, VN_NAME("num_steps"), own_num_steps)) return py::int_(num_steps(self));
    return self.attr(VN_NAME("num_steps"));
}

py::object entry_of_schedule(py::handle self, py::handle idx) {
    if (vn::class_attr(self, VN_NAME("__getitem__")).ptr() != own_getitem || !vn::is_int(idx))
        return vn::getitem(self, idx);
    vn::Method get(self, VN_NAME("get_iter"));
    return get.runs(get_iter) ? get_iter(self, vn::int_of(idx)) : get(idx);
}

py::object copy_of_schedule(py::handle self, bool needed) {
    // Reading `schedule` is a plain read of the instance dict when the class has nothing under the name.
    if (!own_property(self, VN_NAME("copy"), own_copy) || vn::class_attr(self, VN_NAME("schedule")))
        return self.attr(VN_NAME("copy"));
    py::object list = entries(self);
    if (!needed && vn::is_list(list)) return py::object();  // copying an exact list runs nothing else
    return vn::new_list(list);
}

void adapt_before(py::handle self, py::handle step, py::handle latent) {
    vn::Method hook(self, VN_NAME("adapt_before_step"));
    if (hook.runs(adapt_before_step) && vn::is_int(step)) return;  // the own hook does nothing
    hook.call_kw({}, {{VN_NAME("step"), step}, {VN_NAME("latent"), latent}});
}

void adapt_after(py::handle self, py::handle step, py::handle latent, py::handle noise_pred) {
    vn::Method hook(self, VN_NAME("adapt_after_step"));
    if (hook.runs(adapt_after_step) && vn::is_int(step)) return;
    hook.call_kw({}, {{VN_NAME("step"), step}, {VN_NAME("latent"), latent}, {VN_NAME("noise_pred"), noise_pred}});
}

const ScheduleOwn kOwn{&num_steps_of_schedule, &entry_of_schedule, &copy_of_schedule, &adapt_before, &adapt_after};

}  // namespace

PYBIND11_MODULE(step_schedule, m) {
    vn::Module mod(m, G);
    py::object abc = mod.import("abc", "ABC");

    py::object cls = vn::Class(mod, "StepSchedule", py::make_tuple(abc),
              "Base of the step schedules: one entry per denoising step, 1 = compute, 0 = serve from cache.")
        .def("__init__", {"self"},
             [](py::handle self) { vn::set(self, VN_ATTR("schedule"), py::list()); })
        .def_property("copy", copy, "A new list with the schedule's entries.")
        .def_property("num_steps", num_steps, "The number of steps (entries).")
        .def("adapt_before_step", {"self", "step", vn::opt("latent", py::none()), vn::varkw()}, adapt_before_step,
             "Hook before the first backbone call of a step; may change entries.")
        .def("adapt_after_step", {"self", "step", "noise_pred", vn::opt("latent", py::none()), vn::varkw()},
             adapt_after_step, "Hook after the first backbone call of a step; may change entries.")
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
        .def("__getitem__", {"self", "idx"}, getitem)
        .def("__str__", {"self"},
             [](py::handle self) {
                 return "StepSchedule(steps=" + vn::str_of(num_steps_of(self)) +
                        ", schedule=" + vn::repr_of(entries(self)) + ")";
             })
        .finish();
    py::object members = cls.attr("__dict__");
    own_num_steps = py::object(members[VN_NAME("num_steps")]).release().ptr();
    own_copy = py::object(members[VN_NAME("copy")]).release().ptr();
    own_getitem = py::object(members[VN_NAME("__getitem__")]).release().ptr();
    m.attr("_own") = py::capsule(&kOwn, veltix::caching::schedule::kScheduleOwnCapsule);
}
