// StepDriver: the abstract base of the cache drivers. While enabled, the backbone's call method is the
// driver's bound `_wrapped_backbone_call`: every backbone call is assigned its denoising step and call
// slot, the schedule decides compute or serve, computed predictions go to the slot's cache mode and
// served ones come from it. Subclasses report the run's step count and may change how latents are found
// and how outputs are unpacked and packed.
#include <string>

#include "veltix/native/native.hpp"
#include "driver_support.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
using namespace veltix::caching::driver;

namespace {

vn::Globals G;

constexpr long long kNumSlots = 100;     // cache modes per driver, one per call slot within a step
constexpr long long kDisabledSteps = 42;  // step count of the reset that `disable` makes

constexpr const char* kNoLatent = "Model does not support caching.";
constexpr const char* kNotTensor = "Noise prediction is not a tensor.";
constexpr const char* kModeRefusedHead = "Switching to the cache mode ";
constexpr const char* kModeRefusedTail =
    " is not supported. Use one of the following cache modes: ['default', 'taylor', 'ab', 'bdf'].";
const char* const kSwitchableModes[] = {"default", "taylor", "ab", "bdf"};

py::object slot_mode(py::handle self) {
    py::object modes = self.attr(VN_NAME("cache_list"));
    return modes[self.attr(VN_NAME("cache_index"))];
}

void init(py::handle self, py::handle schedule, py::handle cache, py::handle backbone, const std::string& call_method) {
    self.attr(VN_NAME("schedule")) = schedule;
    self.attr(VN_NAME("backbone")) = backbone;
    self.attr(VN_NAME("backbone_call")) = backbone.attr(call_method.c_str());
    self.attr(VN_NAME("call_method")) = py::str(call_method);
    py::object deepcopy = G[VN_NAME("deepcopy")];
    py::list modes(kNumSlots);
    for (long long i = 0; i < kNumSlots; ++i) modes[static_cast<size_t>(i)] = vn::call(deepcopy, cache);
    self.attr(VN_NAME("cache_list")) = modes;
    self.attr(VN_NAME("cache_index")) = py::int_(0);
    self.attr(VN_NAME("previous_latent")) = py::none();
    self.attr(VN_NAME("is_first_step")) = py::bool_(false);
    self.attr(VN_NAME("num_backbone_calls_per_step")) = py::int_(1);
    self.attr(VN_NAME("step")) = py::int_(0);
    self.attr(VN_NAME("enabled")) = py::bool_(false);
}

void reset(py::handle self, long long num_steps) {
    py::object modes = self.attr(VN_NAME("cache_list"));
    for (py::handle mode : modes) vn::call_method(mode, VN_NAME("reset"));
    self.attr(VN_NAME("cache_index")) = py::int_(0);
    self.attr(VN_NAME("step")) = py::int_(0);
    self.attr(VN_NAME("num_backbone_calls_per_step")) = py::int_(1);
    self.attr(VN_NAME("previous_latent")) = py::none();
    self.attr(VN_NAME("is_first_step")) = py::bool_(false);
    vn::call_method(self.attr(VN_NAME("schedule")), VN_NAME("reset"), py::int_(num_steps));
}

void set_params(py::handle self, vn::Kwargs kwargs) {
    if (py::handle mode_name = kwargs.get(VN_NAME("cache_mode"))) {
        vn::call_method(self, VN_NAME("_validate_cache_mode"), mode_name);
        py::object create_cache = G[VN_NAME("create_cache")];
        py::list modes(kNumSlots);
        for (long long i = 0; i < kNumSlots; ++i) modes[static_cast<size_t>(i)] = vn::call(create_cache, mode_name);
        self.attr(VN_NAME("cache_list")) = modes;
    }
    if (py::handle schedule_name = kwargs.get(VN_NAME("schedule")))
        self.attr(VN_NAME("schedule")) = vn::call(G[VN_NAME("create_schedule")], schedule_name);
    forward_settings(self, kwargs);
}

void update_state(py::handle self, py::handle latent, bool first) {
    if (self.attr(VN_NAME("previous_latent")).is_none()) {
        self.attr(VN_NAME("is_first_step")) = py::bool_(true);
        self.attr(VN_NAME("previous_latent")) = latent;
        return;
    }
    const bool counting = vn::truthy(self.attr(VN_NAME("is_first_step")));
    if (first) {
        self.attr(VN_NAME("cache_index")) = py::int_(0);
        self.attr(VN_NAME("previous_latent")) = latent;
        if (counting) {
            self.attr(VN_NAME("step")) = py::int_(vn::get_int(self, VN_NAME("step")) + 1);
            self.attr(VN_NAME("is_first_step")) = py::bool_(false);
        }
    } else if (counting) {
        self.attr(VN_NAME("num_backbone_calls_per_step")) =
            py::int_(vn::get_int(self, VN_NAME("num_backbone_calls_per_step")) + 1);
    }
}

// After a call has been answered: count slots during step 0, afterwards move to the next step after
// the step's last slot.
void advance(py::handle self) {
    const long long index = vn::get_int(self, VN_NAME("cache_index"));
    if (!vn::truthy(self.attr(VN_NAME("is_first_step"))) &&
        index == vn::get_int(self, VN_NAME("num_backbone_calls_per_step")) - 1)
        self.attr(VN_NAME("step")) = py::int_(vn::get_int(self, VN_NAME("step")) + 1);
    self.attr(VN_NAME("cache_index")) = py::int_(index + 1);
}

py::object wrapped_backbone_call(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    py::object n = vn::call_with(self.attr(VN_NAME("_get_num_steps")), args.tuple(), kwargs.ptr());
    {
        py::object planned = self.attr(VN_NAME("schedule")).attr(VN_NAME("num_steps"));
        if (vn::compare(self.attr(VN_NAME("step")), planned, Py_GE) || n.not_equal(planned))
            vn::call_method(self, VN_NAME("_reset"), n);
    }
    py::object latent = vn::call_with(self.attr(VN_NAME("_extract_latent")), args.tuple(), kwargs.ptr());
    const bool first = vn::truthy(vn::call_method(self, VN_NAME("_is_first_backbone_call_in_step"), latent));
    vn::call_method(self, VN_NAME("_update_state"), latent, py::bool_(first));

    py::object schedule = self.attr(VN_NAME("schedule"));
    py::object step = self.attr(VN_NAME("step"));
    if (first)
        vn::call_method_kw(schedule, VN_NAME("adapt_before_step"), {}, {{VN_NAME("step"), step}, {VN_NAME("latent"), latent}});
    // Read after the hook, so that an entry it has just changed decides this call.
    py::object noise_pred;
    py::object entry = schedule[step];
    if (vn::truthy(entry)) {
        noise_pred = vn::call_with(self.attr(VN_NAME("_compute_step")), vn::concat(py::make_tuple(latent), args.tuple()), kwargs.ptr());
    } else {
        noise_pred = vn::call_method_kw(slot_mode(self), VN_NAME("get"), {},
                                        {{VN_NAME("step"), step},
                                         {VN_NAME("latent"), latent},
                                         {VN_NAME("schedule"), schedule.attr(VN_NAME("copy"))}});
    }
    if (first)
        vn::call_method_kw(schedule, VN_NAME("adapt_after_step"), {},
                           {{VN_NAME("step"), step}, {VN_NAME("latent"), latent}, {VN_NAME("noise_pred"), noise_pred}});
    py::object packed = vn::call_method(self, VN_NAME("_pack_noise_pred"), noise_pred);
    advance(self);
    return packed;
}

void enable(py::handle self) {
    if (vn::truthy(self.attr(VN_NAME("enabled")))) return;
    vn::install(self, self.attr(VN_NAME("backbone")), self.attr(VN_NAME("call_method")),
                vn::bound(self, VN_NAME("_wrapped_backbone_call")));
    vn::set_bool(self, VN_NAME("enabled"), true);
}

void disable(py::handle self) {
    if (!vn::truthy(self.attr(VN_NAME("enabled")))) return;
    vn::restore(self, self.attr(VN_NAME("backbone")), self.attr(VN_NAME("call_method")));
    vn::set_bool(self, VN_NAME("enabled"), false);
    vn::call_method(self, VN_NAME("_reset"), py::int_(kDisabledSteps));
}

py::object compute_step(py::handle self, py::handle latent, vn::Varargs args, vn::Kwargs kwargs) {
    py::object raw = vn::call_with(self.attr(VN_NAME("backbone_call")), args.tuple(), kwargs.ptr());
    py::object noise_pred = vn::call_method(self, VN_NAME("_unpack_noise_pred"), raw);
    py::object schedule = self.attr(VN_NAME("schedule"));
    vn::call_method_kw(slot_mode(self), VN_NAME("put"), {},
                       {{VN_NAME("noise_pred"), noise_pred},
                        {VN_NAME("step"), self.attr(VN_NAME("step"))},
                        {VN_NAME("schedule"), schedule.attr(VN_NAME("copy"))},
                        {VN_NAME("latent"), latent}});
    return noise_pred;
}

}  // namespace

PYBIND11_MODULE(step_driver, m) {
    vn::Module mod(m, G);
    py::object abc = mod.import("abc", "ABC");
    mod.import("copy", "deepcopy");
    mod.import("torch", "Tensor");
    mod.import("torch", "equal");
    mod.import("veltix.algorithms.caching.schedule.step_schedule", "StepSchedule");
    mod.import("veltix.algorithms.caching.mode.cache", "Cache");
    mod.import("veltix.algorithms.caching.mode.factory", "create_cache");
    mod.import("veltix.algorithms.caching.schedule.factory", "create_schedule");

    vn::Class(mod, "StepDriver", py::make_tuple(abc),
              "Base of the cache drivers: wraps a backbone so that every denoising step follows a step schedule "
              "and a cache mode per call slot.")
        .def("__init__", {"self", "schedule", "cache", "backbone", "call_method"},
             [](py::handle self, py::handle schedule, py::handle cache, py::handle backbone, std::string call_method) {
                 init(self, schedule, cache, backbone, call_method);
             })
        .def("_validate_cache_mode", {"self", "cache_mode"},
             [](py::handle, std::string cache_mode) {
                 for (const char* name : kSwitchableModes)
                     if (cache_mode == name) return;
                 vn::raise(PyExc_ValueError, kModeRefusedHead + cache_mode + kModeRefusedTail);
             })
        .def("set_params", {"self", vn::varkw()}, [](py::handle self, vn::Kwargs kwargs) { set_params(self, kwargs); },
             "Switch the cache mode (`cache_mode`) or the schedule (`schedule`) and hand every keyword to the "
             "cache modes and the schedule.")
        .def("disable", {"self"}, disable, "Put the backbone's call method back as it was and reset the driver.")
        .def("enable", {"self"}, enable, "Install the driver's wrapper as the backbone's call method.")
        .def("_wrapped_backbone_call", {"self", vn::varargs(), vn::varkw()},
             [](py::handle self, vn::Varargs args, vn::Kwargs kwargs) { return wrapped_backbone_call(self, args, kwargs); })
        .def("_is_first_backbone_call_in_step", {"self", "latent"},
             [](py::handle self, py::handle latent) {
                 py::object previous = self.attr(VN_NAME("previous_latent"));
                 if (previous.is_none()) return true;
                 return !vn::truthy(vn::call(G[VN_NAME("equal")], latent, previous));
             })
        .def("_update_state", {"self", "latent", "is_first_backbone_call_in_step"},
             [](py::handle self, py::handle latent, py::handle first) { update_state(self, latent, vn::truthy(first)); })
        .def("_reset", {"self", "num_steps"}, [](py::handle self, long long num_steps) { reset(self, num_steps); })
        .def_abstract("_get_num_steps", {"self", vn::varargs(), vn::varkw()},
                      [](py::handle, vn::Varargs, vn::Kwargs) { return py::none(); },
                      "The number of denoising steps of the current run.")
        .def("_extract_latent", {"self", vn::varargs(), vn::varkw()},
             [](py::handle, vn::Varargs args, vn::Kwargs kwargs) -> py::object {
                 if (!args.empty()) return py::reinterpret_borrow<py::object>(args[0]);
                 if (py::handle latent = kwargs.get(VN_NAME("hidden_states")))
                     return py::reinterpret_borrow<py::object>(latent);
                 vn::raise(PyExc_ValueError, kNoLatent);
             })
        .def("_unpack_noise_pred", {"self", "noise_pred"},
             [](py::handle, py::handle noise_pred) {
                 if (!vn::isinstance(noise_pred, G[VN_NAME("Tensor")])) vn::raise(PyExc_ValueError, kNotTensor);
                 return py::reinterpret_borrow<py::object>(noise_pred);
             })
        .def("_pack_noise_pred", {"self", "noise_pred"},
             [](py::handle, py::handle noise_pred) { return py::reinterpret_borrow<py::object>(noise_pred); })
        .def("_compute_step", {"self", "latent", vn::varargs(), vn::varkw()},
             [](py::handle self, py::handle latent, vn::Varargs args, vn::Kwargs kwargs) {
                 return compute_step(self, latent, args, kwargs);
             },
             "Run the saved backbone callable, store its prediction in the call slot's cache mode and return it.")
        .def_helper_state()
        .finish();
}
