// Layout shared between the toolkit library (linked into every module) and the `veltix._native`
// module, which owns the two Python types. Every module fetches the types through one capsule, so
// there is exactly one native function type in the process.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veltix::native {

// How a declared parameter binds, in the order Python allows them.
enum class Kind : unsigned char { PositionalOrKeyword, KeywordOnly, VarPositional, VarKeyword };

// What a parameter accepts. Everything but Any is enforced while binding, before the body runs.
enum class Check : unsigned char {
    Any,
    Int,          // exactly int: bool, None, float and int-like objects are refused
    IntOrNone,
    Str,          // exactly str
    StrOrNone,
    Float,        // any real number, converted to float; str/bytes/None refused
    FloatOrNone,
    Bool,         // exactly bool
    Dict,         // a dict (subclasses accepted)
    List,         // a list (subclasses accepted)
};

constexpr int kMaxParams = 24;  // fits the bit masks below

struct Param {
    std::string name;
    Kind kind = Kind::PositionalOrKeyword;
    Check check = Check::Any;
    PyObject* name_obj = nullptr;   // interned, owned
    PyObject* default_value = nullptr;  // owned; nullptr: required
};

// A declared parameter list: the first `n_positional` parameters bind by position or keyword, then
// an optional *args, keyword-only parameters, and an optional **kwargs.
struct Signature {
    std::vector<Param> params;
    int n_positional = 0;
    int n_required_positional = 0;  // positional parameters without a default (they come first)
    int n_keyword_only = 0;
    int var_positional = -1;
    int var_keyword = -1;
    std::vector<int> checked;  // indices of the parameters whose values are checked while binding
    bool converts = false;     // some parameter is float-declared: its value is replaced by a float
    unsigned named_mask = 0;   // bits of the parameters bound by name (not *args / **kwargs)
    unsigned default_mask = 0; // bits of the parameters that have a default
    ~Signature() {
        for (auto& p : params) {
            Py_XDECREF(p.name_obj);
            Py_XDECREF(p.default_value);
        }
    }
};

// Arguments bound to the declared list, handed to the body. Everything is borrowed for the call.
//
// The surplus positional arguments (*args) and the undeclared keywords (**kwargs) start as views of
// the call's own argument vector; the tuple and the dict are made only when a body asks for them (and
// then owned by the call). A body that only reads a keyword or passes the arguments on builds neither.
struct Frame {
    PyObject* const* slots;  // one per declared parameter; var-parameter slots are not read
    // *args: a tuple once made, else the view `extra_args[0, n_extra_args)`.
    mutable PyObject* varargs = nullptr;
    PyObject* const* extra_args = nullptr;
    Py_ssize_t n_extra_args = 0;
    // **kwargs: a dict once made, else the view: keyword j of `kwnames` (value `kwvalues[j]`) is
    // undeclared when bit j of `kw_extra` is set.
    mutable PyObject* kwargs = nullptr;
    PyObject* kwnames = nullptr;
    PyObject* const* kwvalues = nullptr;
    uint32_t kw_extra = 0;
};

// The body of a native function: returns a new reference, or nullptr with an exception set.
using Thunk = PyObject* (*)(void* fn, const Frame& frame);

// What the install/restore primitive puts in place of `owner.<name>`: a callable that forwards to
// `replacement` while active and to the owner's prior callable once made a pass-through (when
// someone wrapped over it before it was restored). It records the prior state exactly: `prior` is the
// owner's own value before the install, or nullptr when the owner had none (its class answered), so a
// restore can put back precisely what was there.
//
// The owner holds the patch in its `__dict__`, so the patch holds the owner weakly (`owner` is then a
// weakref; strongly only for an owner that cannot be weakly referenced): a dropped owner is freed by
// reference counting alone. Read it through patch_owner.
//
// A patch lives as long as its helper's anchor, the object the helper was made for (the pipeline): the
// patch holds it through a weakref whose callback releases the patch when the anchor goes (see
// release_patch), so that a part it patched which outlives the pipeline (a module shared with a sibling
// pipeline, a copy of a part) runs as it did before. A copy of a part made without its anchor gets no live
// patch: where the owner had no value of its own, a placeholder (an inactive patch without replacement)
// that takes itself out at the first chance.
struct PatchObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* owner;        // a weakref to the owner when `owner_weak`, else the owner itself
    PyObject* name;         // str
    PyObject* prior;        // owned, or nullptr: the owner had no value of its own
    PyObject* replacement;  // owned (None once released)
    PyObject* anchor;       // a weakref to the helper's anchor with a releasing callback, or nullptr
    PyObject* owner_type;   // the owner's class, for messages once the owner is gone (owned)
    int active;
    int warned;             // the pass-through warning has been given
    int with_prior;         // taken out together with the layer it wraps (see install in helpers.hpp)
    int owner_weak;
    int placeholder;        // left by a copy of a part made without the anchor (see above)
    Py_ssize_t calls;       // calls of the replacement under way (see Patch.calls)
    int suspended;          // passes calls through until restored: its smash is being undone (see runs.cpp)
    PyObject* counted_class;  // of a patched instance's `__call__`: the class that counts its runs (owned; runs.cpp)
};

// The patched object (borrowed), or nullptr once a weakly held owner is gone.
inline PyObject* patch_owner(const PatchObject* p) {
    if (!p->owner_weak) return p->owner;
    PyObject* owner = PyWeakref_GET_OBJECT(p->owner);
    return owner == Py_None ? nullptr : owner;
}

// The helper's anchor (borrowed); nullptr when the patch has none or it is gone.
inline PyObject* patch_anchor(const PatchObject* p) {
    if (!p->anchor) return nullptr;
    PyObject* anchor = PyWeakref_GET_OBJECT(p->anchor);
    return anchor == Py_None ? nullptr : anchor;
}

// A patch that belongs to no helper any more, left where a layer above it or a copy put it: a placeholder, a
// patch released because its anchor went, or a pass-through whose helper is gone (a restore under someone's
// layer parks the replacement: the patch then holds its helper weakly, so an undone helper is freed). It passes
// every call through and takes itself out of its owner at the first chance (its next call, the next install
// there). Api::left_behind answers it.

// Takes a patch whose anchor went out of every call path it is in and out of its helper's lists, and lets
// go of its replacement. Defined by the toolkit, called by the anchor's weakref callback; 0, or -1 with a
// Python error set.
int release_patch(PyObject* patch) noexcept;

struct Api {
    int version;
    PyTypeObject* function_type;
    PyTypeObject* wrapper_type;
    // Takes ownership of `sig`; name, qualname, module and doc are borrowed (doc may be nullptr).
    PyObject* (*new_function)(Signature* sig, Thunk thunk, void* fn, PyObject* name, PyObject* qualname,
                              PyObject* module, PyObject* doc);
    // A callable object forwarding every call to `target`, with a __dict__ for copied metadata.
    PyObject* (*new_wrapper)(PyObject* target);
    PyTypeObject* patch_type;
    // A new, active patch of `owner.<name>` (see PatchObject); arguments are borrowed. Installing it is
    // the caller's business.
    PyObject* (*new_patch)(PyObject* owner, PyObject* name, PyObject* prior, PyObject* replacement);
    // The callable the owner answered with before the patch (a new reference), nullptr with an error set.
    PyObject* (*patch_prior_callable)(PyObject* patch);
    // A copy of an instance dict fit for pickling: bound methods (also inside list, tuple and dict values)
    // are replaced by stand-ins that unpickle as types.MethodType(func, self). Pickle's default for a
    // bound method, getattr(self, name), would find a patch installed on `self` instead of the original.
    PyObject* (*picklable_state)(PyObject* dict);
    // The C++ body a native function was defined with, or nullptr for any other object.
    const void* (*native_body)(PyObject* obj);
    // References that do not keep the caller's objects alive (see weak_ref / weak_callable in helpers.hpp).
    PyTypeObject* weak_ref_type;
    PyTypeObject* weak_method_type;
    // A data descriptor for the attribute `name` that stores its value weakly in the instance `__dict__`:
    // as weak_callable for kind WeakSlotKind::Callable, else as weak_ref. Reading it once its object is gone
    // gives None, or for WeakSlotKind::Required raises ReferenceError naming what was there. Arguments are
    // borrowed; doc may be nullptr.
    PyObject* (*new_weak_slot)(PyObject* name, int kind, PyObject* doc);
    // Makes `anchor` the anchor of `patch` (see PatchObject); None, or an object that cannot be weakly
    // referenced, gives it none. 0, or -1 with an error set.
    int (*set_patch_anchor)(PyObject* patch, PyObject* anchor);
    // Whether `patch` belongs to no helper any more (see above).
    bool (*left_behind)(PyObject* patch);
    // The object a bound method or a weak method is bound to (borrowed; None once a weakly held one is gone),
    // or nullptr for any other callable.
    PyObject* (*method_self)(PyObject* callable);
};

enum WeakSlotKind : int { Object = 0, Callable = 1, Required = 2 };

constexpr int kApiVersion = 7;
constexpr const char* kApiCapsule = "veltix._native._API";

}  // namespace veltix::native
