// Isolating the process-wide random generators from a block that seeds or draws for its own purposes.
#pragma once

#include <pybind11/pybind11.h>

namespace veltix::native {
namespace py = pybind11;

// Saves, on construction, the caller's random state: torch's CPU generator, the CUDA generators when CUDA
// is initialised (while it is not, the CUDA seed that torch keeps pending for its initialisation), Python's
// `random`, NumPy's global generator, and the seed that lightning's `seed_everything` leaves in the process
// environment (`PL_GLOBAL_SEED`, `PL_SEED_WORKERS`: read back by a later unseeded call, by loader workers and
// by spawned processes). The destructor puts all of them back however the block ends, also
// while an exception unwinds it. A restore that fails there is reported through `sys.unraisablehook` and
// never escapes the destructor, so the block's own error reaches the caller and the process goes on; the
// other generators are restored all the same.
//
//     vn::RngGuard guard;              // a state that cannot be read raises here, before anything changed
//     vn::call(G[VN_NAME("seed_everything")], seed);
//     vn::call_method(trainer, VN_NAME("fit"), module);
//     guard.restore();                 // the normal path: a failing restore raises instead
//
// The functions that read and write the states are looked up when they are used, so a test may replace
// them. CUDA initialised inside the block has no earlier state to go back to: its generators keep what the
// block left.
class RngGuard {
public:
    RngGuard();
    ~RngGuard();
    RngGuard(const RngGuard&) = delete;
    RngGuard& operator=(const RngGuard&) = delete;

    // Puts the saved states back now (once; the destructor then does nothing). Every generator is
    // restored even when one fails; the first failure is raised.
    void restore();

private:
    py::object torch_, random_, numpy_random_, environ_;
    py::object torch_state_;
    py::object cuda_states_;        // set when CUDA was initialised on entry
    py::object pending_cuda_seed_;  // else the attributes of torch's lazy CUDA seed tracker, when it has one
    py::object random_state_;
    py::object numpy_state_;
    py::dict seed_variables_;        // name -> value, or None where the variable was not set
    bool restored_ = false;
};

}  // namespace veltix::native
