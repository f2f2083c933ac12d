// How the helpers that algorithms attach to a model stack within one smash, and what a helper refuses.
//
// The host applies the algorithm groups in a fixed order, and each algorithm that acts while the model
// runs attaches one helper under a fixed attribute (`HELPERS` of the `veltix.algorithms` package, with
// what messages call each, innermost first: the order of application). A helper wraps what the model's
// earlier helpers wrapped before it, so within one smash our own wrappers compose. Everything else is
// refused before any change: the same helper a second time (a second smash), a helper that is applied
// after this one (the order would be wrong) or another helper of the same kind (two cache drivers), and a
// veltix wrapper on a callable this helper wraps that belongs to none of the model's earlier helpers (a
// component shared with another smashed pipeline, or a helper removed by hand).
#pragma once

#include <initializer_list>

#include "veltix/native/native.hpp"

namespace veltix::algorithm {
namespace py = pybind11;

// The sentence every refusal of a second smash ends with.
inline constexpr const char* kUndoFirstSmash =
    "Undo the first smash with veltix.smash.unsmash(pipe) (or destroy() on the smashed model), then smash again.";

// A callable the helper is about to wrap, `owner.<name>`, and what messages call it ("call entry",
// "transformer", ...). An empty or None owner is passed over.
struct Wrapped {
    py::handle owner;
    const char* name;
    const char* what;
};

// Refuses (ValueError) to attach the helper `attribute` to `model` when the model carries a helper of its
// kind already, or a helper applied after it, or when one of `wrapped` carries a veltix wrapper that is not
// one of the model's helpers applied before it.
void refuse_stacking(py::handle model, const char* attribute, std::initializer_list<Wrapped> wrapped);

// A part of the pipeline that a helper wrapped when it was applied (`pipe.<attribute>` then), and what the
// helper holds of it now (None once it is gone).
struct Part {
    const char* attribute;
    py::handle held;
};

// Refuses (ValueError) a run of `pipe` through the helper of `what` ("step caching", "resampling") when one
// of `parts` is no longer the pipeline's: replaced after the smash, it does not carry the helper's wrappers,
// and the run would silently differ from what the smash promised.
void refuse_replaced_parts(py::handle pipe, const char* what, std::initializer_list<Part> parts);

// Assigns `helper` to `model.<attribute>`, reads it back and enables it; returns the model. A failing
// `enable` leaves nothing behind: what it installed is restored and the attribute removed.
py::object attach_enabled(py::handle model, py::handle attribute, py::handle helper);

// Calls `target(*args, **kwargs)` with the flag `helper.<flag>` set to True, putting its previous value back
// however the call ends. A helper that watches methods a call reaches below its own call entry sets one
// around that entry, so that its watches leave such a call to the entry.
py::object call_flagged(py::handle helper, py::handle flag, py::handle target, py::handle args, py::handle kwargs);

}  // namespace veltix::algorithm
