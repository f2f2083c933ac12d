// TaylorMode, the cache mode "taylor": serves a step with a truncated Taylor series around the last
// computed step, its derivatives estimated by finite differences between successive computed steps.
#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

// Gives `power` the Python `pow` and `get` the `torch` module, both imported in the init block.
vn::Globals G;

constexpr const char* kBadOrder = "`max_order` must be an integer between 1 and 4.";
constexpr const char* kNoStep = "Taylor cache mode is not available for the given model.";
constexpr const char* kEmpty = "Taylor cache is empty.";
constexpr const char* kSameStep =
    "Taylor cache mode cannot store two noise predictions at the same step: the step offset would be 0.";

// The keyword `step`, which both put and get need.
py::object step_of(vn::Kwargs kwargs) {
    py::handle step = kwargs.get(VN_NAME("step"));
    // An explicit None is refused like a missing keyword, since the offsets cannot be computed
    // without a number.
    if (!step || step.is_none()) vn::raise(PyExc_ValueError, kNoStep);
    return py::reinterpret_borrow<py::object>(step);
}

// Uses Python's own `pow`, so integer and fractional offsets keep their number type.
py::object power(py::handle base, long long exponent) { return vn::call(G[VN_NAME("pow")], base, py::int_(exponent)); }

// Rebuilds the table of derivative estimates, keyed by order, at a newly computed step. Example
// with max_order 1: value 10 at step 2, then 14 at step 4, gives offset 2 and the table {0: 14, 1:
// (14 - 10) / 2 = 2}.
void put(py::handle self, py::handle noise_pred, vn::Kwargs kwargs) {
    py::object step = step_of(kwargs);
    py::object offset = step - self.attr(VN_NAME("last_activated_step"));
    py::dict old = self.attr(VN_NAME("cache"));
    const long long max_order = vn::expect_int(self.attr(VN_NAME("max_order")), "max_order");
    // The very first put may be at step 0, where the offset is 0 too. That is fine with an empty
    // table, because the loop below then stops before dividing.
    if (vn::length(old) > 0 && offset.equal(py::int_(0))) vn::raise(PyExc_ValueError, kSameStep);

    py::dict factors;
    py::object factor = noise_pred.attr(VN_NAME("detach"))().attr(VN_NAME("clone"))();
    factors[py::int_(0)] = factor;
    // Order i + 1 is the change in order i since the last computed step, divided by the step
    // distance. Continuing the example with max_order 2 and value 26 at step 7: the first
    // derivative is 12 / 3 = 4, the second (4 - 2) / 3.
    for (long long i = 0; i < max_order; ++i) {
        py::object previous = vn::dict_get(old, py::int_(i));
        // The table can gain at most one order per put, because a difference needs the same order
        // from the previous step.
        if (!previous) break;
        factor = (factor - previous) / offset;
        factors[py::int_(i + 1)] = factor;
    }
    // Table and step are replaced together after all the arithmetic, so an error above leaves the
    // earlier pair intact and matching.
    self.attr(VN_NAME("cache")) = factors;
    self.attr(VN_NAME("last_activated_step")) = step;
}

// Evaluates the series at the distance from the last computed step. With the table {0: 14, 1: 2}
// from step 4, step 5 gives 14 + 2 * 1 = 16. Every stored order is used, and the table is not
// changed.
py::object get(py::handle self, vn::Kwargs kwargs) {
    py::object step = step_of(kwargs);
    py::dict factors = self.attr(VN_NAME("cache"));
    if (vn::length(factors) == 0) vn::raise(PyExc_ValueError, kEmpty);
    py::object offset = step - self.attr(VN_NAME("last_activated_step"));

    py::object result = G[VN_NAME("torch")].attr("zeros_like")(factors[py::int_(0)]);
    for (auto item : factors) {
        const long long i = vn::expect_int(item.first, "order");
        double factorial = 1.0;  // exact for the few orders a store holds
        // Orders 0 and 1 skip this loop and keep 1; order 3 gives 6.
        for (long long j = 2; j <= i; ++j) factorial *= static_cast<double>(j);
        // (1 / i!) * factor * d**i, left to right, added in place.
        py::object term = py::float_(1.0 / factorial) * py::reinterpret_borrow<py::object>(item.second);
        // For order 0 the power is 1 even at offset 0, so the stored prediction enters the sum
        // unchanged.
        term = term * power(offset, i);
        result.attr(VN_NAME("add_"))(term);
    }
    return result;
}

void validate_order(py::handle self, py::handle max_order) {
    vn::call_method(self, VN_NAME("_validate_max_order"), max_order);
}

}  // namespace

PYBIND11_MODULE(taylor_mode, m) {
    vn::Module mod(m, G);
    py::object base = mod.import("veltix.algorithms.caching.mode.cache", "Cache");
    mod.import_module("torch", "torch");
    mod.import("builtins", "pow");

    vn::Class(mod, "TaylorMode", py::make_tuple(base),
              "Cache mode extrapolating a truncated Taylor series from the last computed steps.")
        .def("__init__", {"self", vn::opt("max_order", 1)},
             [](py::handle self, vn::Int max_order) {
                 validate_order(self, max_order.obj);
                 vn::set(self, VN_NAME("max_order"), max_order.obj);
                 self.attr(VN_NAME("cache")) = py::dict();
                 // Zero is only a starting reference: the first put stores order 0 alone, so this
                 // distance never reaches a derivative.
                 self.attr(VN_NAME("last_activated_step")) = py::int_(0);
             })
        .def("_validate_max_order", {"self", "max_order"},
             [](py::handle, long long max_order) {
                 if (max_order < 1 || max_order > 4) vn::raise(PyExc_ValueError, kBadOrder);
             })
        .def("put", {"self", "noise_pred", vn::varkw()},
             [](py::handle self, py::handle noise_pred, vn::Kwargs kwargs) { put(self, noise_pred, kwargs); },
             "Store the prediction of the computed step given by the keyword `step`.")
        .def("get", {"self", vn::varkw()}, [](py::handle self, vn::Kwargs kwargs) { return get(self, kwargs); },
             "The prediction for the step given by the keyword `step`, a new tensor.")
        .def("reset", {"self"},
             [](py::handle self) {
                 self.attr(VN_NAME("cache")) = py::dict();
                 // Must be cleared together with the table, since the next run counts its steps
                 // from the start again.
                 self.attr(VN_NAME("last_activated_step")) = py::int_(0);
             })
        .def("set_params", {"self", vn::varkw()},
             [](py::handle self, vn::Kwargs kwargs) {
                 // Without the keyword the stored order is checked and written back. The table is
                 // left alone, so a new order limits it from the next put on.
                 py::handle given = kwargs.get(VN_NAME("max_order"));
                 py::object order = given ? py::reinterpret_borrow<py::object>(given) : self.attr(VN_NAME("max_order"));
                 validate_order(self, order);
                 self.attr(VN_NAME("max_order")) = order;
             },
             "Reads `max_order`; other settings are ignored.")
        .finish();
}
