// StageSchedule: one scale factor per denoising step, laid out in up to three stages. Stage 1 runs at
// `stage_1_scale_factor`, stage 2 at `stage_2_scale_factor`, stage 3 (every remaining step) at 1.0.
#include <cmath>
#include <string>

#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

vn::Globals G;

constexpr const char* kScaleNotPositive = "Scale factor must be greater than 0.0";
constexpr const char* kScaleAboveOne = "Scale factor must be less than or equal to 1.0";
constexpr const char* kFractionSum = "Stage 1 and stage 2 fractions must sum to less than or equal to 1.0";
constexpr const char* kFractionNegative = "Stage 1 and stage 2 fractions must be greater than 0.0";
constexpr const char* kNegativeIndex = "Index cannot be negative";

constexpr const char* kParams[] = {"stage_1_scale_factor", "stage_1_fraction", "stage_2_scale_factor",
                                   "stage_2_fraction"};

// Each test is written as "not valid" so that NaN, for which every comparison is false, is refused too.
void validate_scale_factor(double scale_factor) {
    if (!(scale_factor > 0.0)) vn::raise(PyExc_ValueError, kScaleNotPositive);
    if (!(scale_factor <= 1.0)) vn::raise(PyExc_ValueError, kScaleAboveOne);
}

void validate_stage_fractions(double stage_1_fraction, double stage_2_fraction) {
    if (!(stage_1_fraction + stage_2_fraction <= 1.0)) vn::raise(PyExc_ValueError, kFractionSum);
    if (!(stage_1_fraction >= 0.0) || !(stage_2_fraction >= 0.0)) vn::raise(PyExc_ValueError, kFractionNegative);
}

// floor(n * fraction) with the product in double precision, as the stage lengths are defined. The fractions
// are attributes anyone can set: NaN and the infinities raise what math.floor raises, and a count beyond the
// long long range saturates (no list holds that many entries).
long long stage_steps(long long num_steps, double fraction) {
    return vn::sat_int(std::floor(static_cast<double>(num_steps) * fraction));
}

// `[value] * count`: a count that no list can hold raises MemoryError before anything is built.
void append(py::list& out, long long count, double value) {
    if (count <= 0) return;
    vn::check_list_length(count);
    py::list entry;
    entry.append(py::float_(value));
    vn::call_method(out, VN_NAME("extend"), entry * py::int_(count));
}

py::list build_schedule(long long num_steps, double scale_1, double fraction_1, double scale_2, double fraction_2) {
    const long long steps_1 = stage_steps(num_steps, fraction_1);
    const long long steps_2 = stage_steps(num_steps, fraction_2);
    py::list out;
    append(out, steps_1, scale_1);
    append(out, steps_2, scale_2);
    append(out, vn::sat_sub(num_steps, vn::sat_add(steps_1, steps_2)), 1.0);
    return out;
}

double float_attr(py::handle self, const char* name) { return vn::expect_float(self.attr(name), name); }

// The step count of the last reset; before the first one the (empty) schedule's own length.
long long num_steps(py::handle self) {
    if (vn::hasattr(self, VN_NAME("num_steps"))) return vn::expect_int(self.attr(VN_NAME("num_steps")), "num_steps");
    return vn::length(self.attr(VN_NAME("schedule")));
}

py::object entry(py::handle self, vn::Int idx) {
    if (idx.value < 0) vn::raise(PyExc_ValueError, kNegativeIndex);
    const long long n = num_steps(self);
    if (idx.value >= n)
        vn::raise(PyExc_IndexError,
                  "Index " + vn::str_of(idx.obj) + " out of bounds for schedule of length " + std::to_string(n));
    return vn::getitem(self.attr(VN_NAME("schedule")), idx.value);
}

// Entries are read through indexing, so a subclass's `__getitem__` answers.
bool is_stage_change(py::handle self, vn::Int step) {
    if (step.value == vn::sat_sub(num_steps(self), 1)) return false;
    py::object current = vn::getitem(self, step.obj);
    py::object next = vn::getitem(self, py::reinterpret_borrow<py::object>(step.obj) + py::int_(1));
    return vn::compare(current, next, Py_NE);
}

// Built before anything is stored: a schedule that cannot be built leaves the last one in place.
void reset(py::handle self, vn::Int n) {
    vn::check_list_length(n.value);
    py::list schedule =
        build_schedule(n.value, float_attr(self, "stage_1_scale_factor"), float_attr(self, "stage_1_fraction"),
                       float_attr(self, "stage_2_scale_factor"), float_attr(self, "stage_2_fraction"));
    vn::set(self, VN_NAME("num_steps"), n.obj);
    vn::set(self, VN_NAME("schedule"), schedule);
}

}  // namespace

PYBIND11_MODULE(stage_schedule, m) {
    vn::Module mod(m, G);

    vn::Class(mod, "StageSchedule", py::tuple(),
              "One scale factor per denoising step: stage 1, then stage 2, then full resolution (1.0) for the "
              "remaining steps. Rebuilt by `reset` for every run.")
        .def("__init__",
             {"self", "stage_1_scale_factor", "stage_1_fraction", "stage_2_scale_factor", "stage_2_fraction"},
             [](py::handle self, double scale_1, double fraction_1, double scale_2, double fraction_2) {
                 self.attr(VN_NAME("schedule")) = py::list();
                 vn::call_method(self, VN_NAME("_validate_scale_factor"), py::float_(scale_1));
                 vn::call_method(self, VN_NAME("_validate_scale_factor"), py::float_(scale_2));
                 vn::call_method(self, VN_NAME("_validate_stage_fractions"), py::float_(fraction_1),
                                 py::float_(fraction_2));
                 self.attr(VN_NAME("stage_1_scale_factor")) = py::float_(scale_1);
                 self.attr(VN_NAME("stage_2_scale_factor")) = py::float_(scale_2);
                 self.attr(VN_NAME("stage_1_fraction")) = py::float_(fraction_1);
                 self.attr(VN_NAME("stage_2_fraction")) = py::float_(fraction_2);
             })
        .def(
            "set_params", {"self", vn::varkw()},
            [](py::handle self, vn::Kwargs kwargs) {
                // Everything is validated before anything is stored: a refused update changes nothing.
                double values[4];
                for (int i = 0; i < 4; ++i) {
                    py::str key(kParams[i]);
                    py::handle given = kwargs.get(key);
                    values[i] = given ? vn::expect_float(given, kParams[i]) : float_attr(self, kParams[i]);
                }
                vn::call_method(self, VN_NAME("_validate_scale_factor"), py::float_(values[0]));
                vn::call_method(self, VN_NAME("_validate_scale_factor"), py::float_(values[2]));
                vn::call_method(self, VN_NAME("_validate_stage_fractions"), py::float_(values[1]),
                                py::float_(values[3]));
                for (int i = 0; i < 4; ++i) self.attr(kParams[i]) = py::float_(values[i]);
            },
            "Validate and store new stage parameters; they apply from the next `reset`. Other keys are ignored.")
        .def("reset", {"self", "num_steps"}, reset, "Rebuild the schedule for a run of `num_steps` steps.")
        .def("__getitem__", {"self", "idx"}, entry)
        .def("is_stage_change", {"self", "step"}, is_stage_change,
             "Whether the step after `step` runs at another scale factor.")
        .def("_validate_scale_factor", {"self", "scale_factor"},
             [](py::handle, double scale_factor) { validate_scale_factor(scale_factor); })
        .def("_validate_stage_fractions", {"self", "stage_1_fraction", "stage_2_fraction"},
             [](py::handle, double fraction_1, double fraction_2) { validate_stage_fractions(fraction_1, fraction_2); })
        .finish();
}
