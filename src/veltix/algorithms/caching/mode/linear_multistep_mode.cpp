// LinearMultistepMode, the cache modes "ab" and "bdf": serves a step with a fixed linear combination of
// the newest stored predictions, weighted as the explicit Adams-Bashforth method or the backward
// differentiation formula of order 1 to 6 would extrapolate the next value.
#include <algorithm>
#include <string>
#include <vector>

#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

// Holds the imported names: `deque` for building stores and `torch` for `zeros_like` are looked up
// here when a method runs.
vn::Globals G;

constexpr const char* kBadMethod = "`method_type` must be either 'ab' or 'bdf'.";
constexpr const char* kBadOrder = "`order` must be an integer between 1 and 6.";
constexpr const char* kEmpty = "Multistep cache is empty";
constexpr const char* kNoAdamsBashforth = "Adams-Bashforth coefficients not available for order ";
constexpr const char* kNoBdf = "BDF coefficients not available for order ";
constexpr const char* kUnknownMethod = "Unknown method type: ";

// Must equal the number of rows in both weight tables, since `coefficients` indexes them with
// order - 1 after checking against this bound only.
constexpr int kMaxOrder = 6;

// Row k holds the weights of the k newest entries, newest first; every row sums to 1.
const std::vector<std::vector<double>> kAdamsBashforth = {
    {1.0},
    {3.0 / 2, -1.0 / 2},
    {23.0 / 12, -16.0 / 12, 5.0 / 12},
    {55.0 / 24, -59.0 / 24, 37.0 / 24, -9.0 / 24},
    {1901.0 / 720, -2774.0 / 720, 2616.0 / 720, -1274.0 / 720, 251.0 / 720},
    {4277.0 / 1440, -7923.0 / 1440, 9982.0 / 1440, -7298.0 / 1440, 2877.0 / 1440, -475.0 / 1440},
};
// These are the past-value weights of the BDF formulas with the derivative term left out. Order 2
// gives 4/3 and -1/3, so a newest value of 4 after a 1 yields 16/3 - 1/3 = 5.
const std::vector<std::vector<double>> kBdf = {
    {1.0},
    {4.0 / 3, -1.0 / 3},
    {18.0 / 11, -9.0 / 11, 2.0 / 11},
    {48.0 / 25, -36.0 / 25, 16.0 / 25, -3.0 / 25},
    {300.0 / 137, -300.0 / 137, 200.0 / 137, -75.0 / 137, 12.0 / 137},
    {360.0 / 147, -450.0 / 147, 400.0 / 147, -225.0 / 147, 72.0 / 147, -10.0 / 147},
};

// Picks row order - 1 of the table for the method, so "ab" with order 3 gives 23/12, -16/12, 5/12.
// The returned reference points into a table that lives as long as the module; `to_list` copies it
// before Python sees it.
const std::vector<double>& coefficients(const std::string& method_type, vn::Int order) {
    const bool in_range = order.value >= 1 && order.value <= kMaxOrder;
    if (method_type == "ab") {
        // The message prints the Python object the caller passed rather than the converted C++
        // number.
        if (!in_range) vn::raise(PyExc_ValueError, kNoAdamsBashforth + vn::str_of(order.obj) + ".");
        return kAdamsBashforth[static_cast<size_t>(order.value - 1)];
    }
    if (method_type == "bdf") {
        if (!in_range) vn::raise(PyExc_ValueError, kNoBdf + vn::str_of(order.obj) + ".");
        return kBdf[static_cast<size_t>(order.value - 1)];
    }
    // Reached for any other method name whatever the order is, so a bad name is reported ahead of
    // a bad order.
    vn::raise(PyExc_ValueError, kUnknownMethod + method_type);
}

// Each call makes a fresh list, so a Python caller that edits the weights cannot change the shared
// tables.
py::list to_list(const std::vector<double>& row) {
    py::list out(row.size());
    for (size_t i = 0; i < row.size(); ++i) out[i] = py::float_(row[i]);
    return out;
}

// A bounded queue: appending to a full one drops its oldest entry.
py::object new_store(py::handle entries, py::handle capacity) {
    return vn::call(G[VN_NAME("deque")], entries, capacity);
}

// Needs `method_type` and `order` to be set already, and goes through the instance so that an
// overridden `_get_coefficients_for_order` supplies the weights.
void compute_coefficients(py::handle self) {
    vn::set(self, VN_NAME("coefficients"),
            vn::call_method(self, VN_NAME("_get_coefficients_for_order"), self.attr(VN_NAME("method_type")),
                            self.attr(VN_NAME("order"))));
}

// The coefficients are recomputed through the instance, so a subclass's or an instance's
// `_compute_coefficients` is the one that runs.
void recompute_coefficients(py::handle self) { vn::call_method(self, VN_NAME("_compute_coefficients")); }

Py_ssize_t length(py::handle self) {
    return vn::length(self.attr(VN_NAME("cache")));
}

// Blends the newest k entries, where k is the order or, while the store is still filling, the
// number of entries. It reads the store without removing anything, so several served steps in a
// row get the same result.
py::object get(py::handle self) {
    py::object store = self.attr(VN_NAME("cache"));
    const Py_ssize_t n = vn::length(store);
    if (n == 0) vn::raise(PyExc_ValueError, kEmpty);
    // Order 1 has the single weight 1.0 in both tables, so no sum is needed. The clone keeps a
    // caller's in-place edits out of the store.
    if (n == 1) return store[py::int_(0)].attr(VN_NAME("clone"))();

    // With order 4 but two entries stored, k is 2 and the "ab" row is 3/2, -1/2: a newest value of
    // 2 after a 1 gives 3 - 0.5 = 2.5. The row is therefore fetched for k and not taken from
    // `coefficients`, which belongs to the full order.
    const long long k = std::min<long long>(vn::expect_int(self.attr(VN_NAME("order")), "order"), n);
    py::object row = vn::call_method(self, VN_NAME("_get_coefficients_for_order"), self.attr(VN_NAME("method_type")),
                                     py::int_(k));
    py::object newest = store[py::int_(-1)];
    // A separate zero tensor takes the sum, because adding into a stored entry would corrupt later
    // predictions.
    py::object result = G[VN_NAME("torch")].attr("zeros_like")(newest);
    py::object add = result.attr(VN_NAME("add_"));
    for (long long i = 1; i <= k; ++i) {
        // Newest entry first: entry * weight, accumulated in place in the newest entry's dtype.
        py::object entry = store[py::int_(-i)];
        // Weights count forward from 0 while the store counts back from -1, so i = 1 pairs the
        // first weight with the newest entry.
        py::object weight = row[py::int_(i - 1)];
        add(entry * weight);
    }
    return result;
}

// Changes only what is given: a missing keyword and an explicit None both keep the current
// setting. Each value is validated before it is assigned.
void set_params(py::handle self, vn::Kwargs kwargs) {
    py::handle method_type = kwargs.get(VN_NAME("method_type"));
    py::handle order = kwargs.get(VN_NAME("order"));
    const bool method_given = method_type && !method_type.is_none();
    const bool order_given = order && !order.is_none();
    if (method_given) {
        vn::call_method(self, VN_NAME("_validate_method_type"), method_type);
        self.attr(VN_NAME("method_type")) = method_type;
    }
    if (order_given) {
        vn::call_method(self, VN_NAME("_validate_order"), order);
        // A deque's capacity is fixed at creation, so a new order needs a new deque. Going from
        // order 4 to 2 with four entries keeps the last two; going up keeps them all.
        self.attr(VN_NAME("order")) = order;
        // The newest entries survive under the new capacity.
        self.attr(VN_NAME("cache")) = new_store(self.attr(VN_NAME("cache")), order);
    }
    // Runs once, after both settings are in place, so the weights never mix a new method with an
    // old order.
    if (method_given || order_given) recompute_coefficients(self);
}

}  // namespace

PYBIND11_MODULE(linear_multistep_mode, m) {
    vn::Module mod(m, G);
    py::object base = mod.import("veltix.algorithms.caching.mode.cache", "Cache");
    mod.import("collections", "deque");
    mod.import_module("torch", "torch");

    vn::Class(mod, "LinearMultistepMode", py::make_tuple(base),
              "Cache mode combining the newest stored predictions with Adams-Bashforth (\"ab\") or BDF (\"bdf\") "
              "weights.")
        .def("__init__", {"self", "method_type", vn::opt("order", 2)},
             [](py::handle self, std::string method_type, vn::Int order) {
                 // Both checks run through the instance before any attribute is set, so a subclass
                 // can replace them and a refused argument leaves no partly filled object.
                 vn::call_method(self, VN_NAME("_validate_method_type"), py::str(method_type));
                 vn::call_method(self, VN_NAME("_validate_order"), order.obj);
                 vn::set(self, VN_NAME("method_type"), py::str(method_type));
                 vn::set(self, VN_NAME("order"), order.obj);
                 vn::set(self, VN_NAME("cache"), new_store(py::tuple(), order.obj));
                 // Comes last because it reads the method and order stored just above.
                 recompute_coefficients(self);
             })
        .def("_validate_method_type", {"self", "method_type"},
             [](py::handle, std::string method_type) {
                 if (method_type != "ab" && method_type != "bdf") vn::raise(PyExc_ValueError, kBadMethod);
             })
        .def("_validate_order", {"self", "order"},
             [](py::handle, long long order) {
                 if (order < 1 || order > kMaxOrder) vn::raise(PyExc_ValueError, kBadOrder);
             })
        .def("_compute_coefficients", {"self"}, [](py::handle self) { compute_coefficients(self); })
        .def("put", {"self", "noise_pred", vn::varkw()},
             [](py::handle self, py::handle noise_pred, vn::Kwargs) {
                 // `detach` drops the autograd graph but shares memory with its source, so the
                 // clone is what protects the stored history from later in-place changes to the
                 // prediction.
                 py::object copy = noise_pred.attr(VN_NAME("detach"))().attr(VN_NAME("clone"))();
                 vn::call_method(self.attr(VN_NAME("cache")), VN_NAME("append"), copy);
             },
             "Store a detached copy of a computed prediction; a full store drops its oldest entry.")
        .def("_get_coefficients_for_order", {"self", "method_type", "order"},
             [](py::handle, std::string method_type, vn::Int order) { return to_list(coefficients(method_type, order)); },
             "A new list of the weights of `order` entries, newest first.")
        .def("get", {"self", vn::varkw()}, [](py::handle self, vn::Kwargs) { return get(self); },
             "The combination of the stored predictions; the store does not change.")
        .def("reset", {"self"},
             [](py::handle self) {
                 // Builds the empty store from the current `order`, so a capacity changed by
                 // `set_params` survives the reset.
                 vn::set(self, VN_NAME("cache"), new_store(py::tuple(), self.attr(VN_NAME("order"))));
                 recompute_coefficients(self);
             })
        .def("set_params", {"self", vn::varkw()}, [](py::handle self, vn::Kwargs kwargs) { set_params(self, kwargs); },
             "Reads `method_type` and `order`; other settings are ignored.")
        .def("__len__", {"self"}, [](py::handle self) { return static_cast<long long>(length(self)); })
        .def("is_ready", {"self"}, [](py::handle self) { return length(self) >= 2; },
             "Whether at least two predictions are stored.")
        .finish();
}
