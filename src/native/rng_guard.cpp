// The random-state guard: see rng_guard.hpp.
#include "veltix/native/rng_guard.hpp"

#include <optional>
#include <utility>

#include "veltix/native/helpers.hpp"

namespace veltix::native {

namespace {

py::object import(const char* name) { return py::module_::import(name); }

// The environment variables in which lightning's seeding records the seed.
constexpr const char* kSeedVariables[] = {"PL_GLOBAL_SEED", "PL_SEED_WORKERS"};

bool cuda_initialised(py::handle torch) {
    return truthy(torch.attr("cuda").attr("is_initialized")());
}

// The attributes of torch's tracker of the CUDA seed that waits for CUDA's initialisation, with their own
// list of calls; None when this torch has no such tracker.
py::object pending_cuda_seed(py::handle torch) {
    py::object tracker = py::getattr(torch.attr("cuda"), "_lazy_seed_tracker", py::none());
    if (tracker.is_none()) return tracker;
    // Copying the dict alone would share its lists, and a later change to one in place would reach
    // the saved state. Replacing values under existing keys is fine while iterating.
    py::dict attributes = copy_dict(tracker.attr("__dict__"));
    for (auto item : attributes)
        if (PyList_Check(item.second.ptr())) attributes[item.first] = new_list(item.second);
    return attributes;
}

void set_pending_cuda_seed(py::handle torch, py::handle saved) {
    py::object attributes = torch.attr("cuda").attr("_lazy_seed_tracker").attr("__dict__");
    // The tracker's own dict is emptied and refilled in place, so attributes added since the save
    // disappear and the tracker stays the same object.
    attributes.attr("clear")();
    py::dict copy = copy_dict(saved);
    for (auto item : copy)
        if (PyList_Check(item.second.ptr())) copy[item.first] = new_list(item.second);
    attributes.attr("update")(copy);
}

}  // namespace

// Only reads state, so an exception here leaves nothing to put back.
RngGuard::RngGuard()
    : torch_(import("torch")),
      random_(import("random")),
      numpy_random_(import("numpy.random")),
      environ_(import("os").attr("environ")) {
    torch_state_ = torch_.attr("random").attr("get_rng_state")();
    // Asking for the CUDA states would itself initialise CUDA, so before that only the waiting
    // seed is saved.
    if (cuda_initialised(torch_))
        cuda_states_ = torch_.attr("cuda").attr("get_rng_state_all")();
    else
        pending_cuda_seed_ = pending_cuda_seed(torch_);
    random_state_ = random_.attr("getstate")();
    numpy_state_ = numpy_random_.attr("get_state")();
    // An unset variable is saved as None, which restore() takes as an order to remove it.
    for (const char* name : kSeedVariables) seed_variables_[name] = environ_.attr("get")(name);
}

void RngGuard::restore() {
    if (restored_) return;
    // Set before the work, so a restore that fails is not run again by the destructor.
    restored_ = true;
    std::optional<py::error_already_set> failure;
    // Each step runs on its own: a failure in one does not keep the later generators from being
    // restored. Only the first error is kept, and it is thrown at the end.
    const auto attempt = [&](auto&& put_back) {
        try {
            put_back();
        } catch (py::error_already_set& e) {
            if (!failure) failure.emplace(std::move(e));
        }
    };
    attempt([&] { torch_.attr("random").attr("set_rng_state")(torch_state_); });
    if (cuda_states_) {
        attempt([&] { torch_.attr("cuda").attr("set_rng_state_all")(cuda_states_); });
    } else if (!pending_cuda_seed_.is_none()) {
        attempt([&] {
            // CUDA may have been initialised since the save; the seed that waited for that moment
            // is then not put back.
            if (!cuda_initialised(torch_)) set_pending_cuda_seed(torch_, pending_cuda_seed_);
        });
    }
    attempt([&] { random_.attr("setstate")(random_state_); });
    attempt([&] { numpy_random_.attr("set_state")(numpy_state_); });
    attempt([&] {
        for (auto item : seed_variables_) {
            // If a variable was unset and seeding made it 42, it is removed; if it was 7, it
            // becomes 7 again. The default given to pop covers one that is still unset.
            if (item.second.is_none())
                environ_.attr("pop")(item.first, py::none());
            else
                environ_[item.first] = item.second;
        }
    });
    if (failure) throw std::move(*failure);
}

// Covers scopes left without restore(), such as by an exception. An error must not leave a
// destructor, so a caller that wants to receive it calls restore() itself.
RngGuard::~RngGuard() {
    if (!restored_) put_back_unraisably("restoring the random state", [&] { restore(); });
}

}  // namespace veltix::native
