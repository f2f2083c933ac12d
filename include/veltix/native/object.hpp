// Layout shared between the toolkit library (linked into every module) and the `veltix._native`
// module, which owns the two Python types. Every module fetches the types through one capsule, so
// there is exactly one native function type in the process.
#pragma once

#include <Python.h>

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

// Arguments bound to the declared list, handed to the body. Slots are borrowed for the call.
struct Frame {
    PyObject* const* slots;  // one per declared parameter; var-parameter slots are nullptr
    PyObject* varargs;       // tuple or nullptr (no surplus positional arguments)
    PyObject* kwargs;        // dict or nullptr (no undeclared keywords)
};

// The body of a native function: returns a new reference, or nullptr with an exception set.
using Thunk = PyObject* (*)(void* fn, const Frame& frame);

struct Api {
    int version;
    PyTypeObject* function_type;
    PyTypeObject* wrapper_type;
    // Takes ownership of `sig`; name, qualname, module and doc are borrowed (doc may be nullptr).
    PyObject* (*new_function)(Signature* sig, Thunk thunk, void* fn, PyObject* name, PyObject* qualname,
                              PyObject* module, PyObject* doc);
    // A callable object forwarding every call to `target`, with a __dict__ for copied metadata.
    PyObject* (*new_wrapper)(PyObject* target);
};

constexpr int kApiVersion = 1;
constexpr const char* kApiCapsule = "veltix._native._API";

}  // namespace veltix::native
