// The two Python types of the toolkit, built into `veltix._native` only.
//
// NativeFunction: a C++ body with a declared Python parameter list. It is called through
// vectorcall, is a method descriptor (so `obj.method(x)` reaches it with `self` first and no bound
// method in between), binds like a Python function in `__get__`, owns a `__dict__` for the usual
// function metadata, reports its parameters through `__signature__`, binds arguments with the
// interpreter's own error texts, pickles by qualified name and deep-copies to itself.
//
// Wrapper: forwards every call to a target callable and carries copied metadata.
//
// Patch: what the install/restore primitive places on the caller's objects (see PatchObject in
// object.hpp): forwards to the helper's replacement while active, to the owner's prior callable once
// it has been made a pass-through; compares equal to its replacement, shows its signature, and pickles
// and deep-copies together with its owner.
//
// MethodRef: a bound method's stand-in in pickled state (see picklable_state).
//
// WeakRef, WeakMethod and WeakSlot: how helpers refer to the caller's objects without keeping them alive
// (the objects hold the helpers, and their patches call the helpers): a weak reference, a bound method
// whose object is held weakly, and the class attribute that stores an instance attribute in one of these
// forms. The first two copy and pickle with their target, so a copy of a pipeline refers to its own parts.
#include <Python.h>
#include <structmember.h>

#include <cstring>
#include <string>

#include "veltix/native/object.hpp"

namespace veltix::native {

// The runs of a patched instance's `__call__` are counted at its class (runs.cpp).
int count_runs_of(PatchObject* p);
void stop_counting_runs_of(PatchObject* p);

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* signature;  // cached inspect.Signature
    Signature* sig;
    Thunk thunk;
    void* fn;
    // Call sites pass the same keyword names on every call (often in a new tuple): the slots the names
    // bound to last time are remembered, so a repeated keyword call skips the name search.
    PyObject* kw_names;                 // the tuple, or nullptr
    signed char kw_slot[kMaxParams];    // per keyword: its parameter, or -1 for **kwargs
    unsigned kw_mask;                   // the parameters those keywords fill
    uint32_t kw_extra;                  // the keywords (bit j) that go to **kwargs
    PyObject* code;                     // `__code__`, made on first use
};

struct WrapperObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* target;
};

struct MethodRefObject {
    PyObject_HEAD
    PyObject* func;
    PyObject* self;
};

PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject WrapperType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PatchType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject MethodRefType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---------------------------------------------------------------------------------------------
// Pickled state

PyObject* new_method_ref(PyObject* method) {
    auto* r = PyObject_New(MethodRefObject, &MethodRefType);
    if (!r) return nullptr;
    r->func = Py_NewRef(PyMethod_GET_FUNCTION(method));
    r->self = Py_NewRef(PyMethod_GET_SELF(method));
    return reinterpret_cast<PyObject*>(r);
}

// `value` itself (a new reference), or its picklable stand-in when it is a bound method.
PyObject* picklable_item(PyObject* value) {
    if (PyMethod_Check(value)) return new_method_ref(value);
    return Py_NewRef(value);
}

// `value` with bound methods replaced, one container level deep (lists, tuples, dicts).
PyObject* picklable_value(PyObject* value) {
    if (PyMethod_Check(value)) return new_method_ref(value);
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(value);
        bool any = false;
        for (Py_ssize_t i = 0; i < n && !any; ++i) any = PyMethod_Check(PySequence_Fast_GET_ITEM(value, i));
        if (!any) return Py_NewRef(value);
        PyObject* out = PyList_CheckExact(value) ? PyList_New(n) : PyTuple_New(n);
        if (!out) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = picklable_item(PySequence_Fast_GET_ITEM(value, i));
            if (!item) {
                Py_DECREF(out);
                return nullptr;
            }
            if (PyList_CheckExact(out)) PyList_SET_ITEM(out, i, item);
            else PyTuple_SET_ITEM(out, i, item);
        }
        return out;
    }
    if (PyDict_CheckExact(value)) {
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        bool any = false;
        while (!any && PyDict_Next(value, &pos, &key, &item)) any = PyMethod_Check(item);
        if (!any) return Py_NewRef(value);
        PyObject* out = PyDict_New();
        if (!out) return nullptr;
        pos = 0;
        while (PyDict_Next(value, &pos, &key, &item)) {
            PyObject* converted = picklable_item(item);
            if (!converted || PyDict_SetItem(out, key, converted) < 0) {
                Py_XDECREF(converted);
                Py_DECREF(out);
                return nullptr;
            }
            Py_DECREF(converted);
        }
        return out;
    }
    return Py_NewRef(value);
}

PyObject* picklable_state(PyObject* dict) {
    PyObject* out = PyDict_New();
    if (!out) return nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        PyObject* converted = picklable_value(value);
        if (!converted || PyDict_SetItem(out, key, converted) < 0) {
            Py_XDECREF(converted);
            Py_DECREF(out);
            return nullptr;
        }
        Py_DECREF(converted);
    }
    return out;
}

// `veltix._native._bind(func, self)`: rebuilds a bound method (types.MethodType itself cannot be
// pickled by name).
PyObject* bind_method(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "_bind() takes exactly 2 arguments");
        return nullptr;
    }
    return PyMethod_New(args[0], args[1]);
}

PyMethodDef bind_method_def = {"_bind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind_method)),
                               METH_FASTCALL, "Rebuild a bound method: types.MethodType(func, self)."};
PyObject* bind_function = nullptr;  // made once, with the type objects

PyObject* method_ref_reduce(PyObject* self, PyObject*) {
    auto* r = reinterpret_cast<MethodRefObject*>(self);
    return Py_BuildValue("(O(OO))", bind_function, r->func, r->self);
}

void method_ref_dealloc(PyObject* self) {
    auto* r = reinterpret_cast<MethodRefObject*>(self);
    Py_XDECREF(r->func);
    Py_XDECREF(r->self);
    PyObject_Free(self);
}

// ---------------------------------------------------------------------------------------------
// Error texts, as the interpreter words them for Python functions.

PyObject* qualname_of(FunctionObject* f) {
    if (f->dict) {
        PyObject* q = PyDict_GetItemString(f->dict, "__qualname__");
        if (q && PyUnicode_Check(q)) {
            Py_INCREF(q);
            return q;
        }
    }
    return PyUnicode_FromString("<native function>");
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string join_names(const std::vector<const std::string*>& names) {
    std::string out;
    const size_t n = names.size();
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += (n == 2) ? " and " : (i == n - 1 ? ", and " : ", ");
        out += "'" + *names[i] + "'";
    }
    return out;
}

void raise_missing(FunctionObject* f, const std::vector<const std::string*>& names, const char* kind) {
    PyObject* q = qualname_of(f);
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %s", q, (Py_ssize_t)names.size(),
                 kind, names.size() == 1 ? "" : "s", join_names(names).c_str());
    Py_XDECREF(q);
}

void raise_too_many_positional(FunctionObject* f, Py_ssize_t given, Py_ssize_t kwonly_given) {
    const Signature& sig = *f->sig;
    Py_ssize_t defcount = 0;
    for (int i = 0; i < sig.n_positional; ++i)
        if (sig.params[i].default_value) ++defcount;
    std::string count;
    bool plural;
    if (defcount) {
        count = "from " + std::to_string(sig.n_positional - defcount) + " to " + std::to_string(sig.n_positional);
        plural = true;
    } else {
        count = std::to_string(sig.n_positional);
        plural = sig.n_positional != 1;
    }
    std::string kwonly;
    if (kwonly_given) {
        kwonly = " positional argument" + std::string(given != 1 ? "s" : "") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    }
    PyObject* q = qualname_of(f);
    PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd%s %s given", q, count.c_str(),
                 plural ? "s" : "", given, kwonly.c_str(), (given == 1 && !kwonly_given) ? "was" : "were");
    Py_XDECREF(q);
}

const char* expected_text(Check c) {
    switch (c) {
        case Check::Int: return "int";
        case Check::IntOrNone: return "int or None";
        case Check::Str: return "str";
        case Check::StrOrNone: return "str or None";
        case Check::Float: return "float";
        case Check::FloatOrNone: return "float or None";
        case Check::Bool: return "bool";
        case Check::Dict: return "dict";
        case Check::List: return "list";
        case Check::Any: break;
    }
    return "object";
}

void raise_wrong_type(const Param& p, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %s", p.name.c_str(), expected_text(p.check),
                 Py_TYPE(value)->tp_name);
}

// True when `value` is acceptable as it is. False with an exception set when it is refused; false
// without one when it is a real number to convert to float (see to_float).
bool check_value(const Param& p, PyObject* v) {
    switch (p.check) {
        case Check::Any: return true;
        case Check::IntOrNone:
            if (v == Py_None) return true;
            [[fallthrough]];
        case Check::Int:
            if (PyLong_CheckExact(v)) return true;
            break;
        case Check::StrOrNone:
            if (v == Py_None) return true;
            [[fallthrough]];
        case Check::Str:
            if (PyUnicode_CheckExact(v)) return true;
            break;
        case Check::Bool:
            if (PyBool_Check(v)) return true;
            break;
        case Check::Dict:
            if (PyDict_Check(v)) return true;
            break;
        case Check::List:
            if (PyList_Check(v)) return true;
            break;
        case Check::FloatOrNone:
            if (v == Py_None) return true;
            [[fallthrough]];
        case Check::Float:
            if (PyFloat_CheckExact(v)) return true;
            if (v == Py_None || PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v)) break;
            return false;
    }
    raise_wrong_type(p, v);
    return false;
}

// A real number as a new float; TypeError in the toolkit's words for anything else.
PyObject* to_float(const Param& p, PyObject* v) {
    const double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_wrong_type(p, v);
        }
        return nullptr;
    }
    return PyFloat_FromDouble(d);
}

int find_keyword(const Signature& sig, PyObject* key) {
    const int n = (int)sig.params.size();
    for (int i = 0; i < n; ++i)
        if (sig.params[i].name_obj == key) return sig.params[i].kind <= Kind::KeywordOnly ? i : -1;
    // Parameter names are interned: an interned key that is none of them matches no parameter.
    if (PyUnicode_CHECK_INTERNED(key)) return -1;
    for (int i = 0; i < n; ++i) {
        const Param& p = sig.params[i];
        if (p.kind <= Kind::KeywordOnly && PyUnicode_Compare(p.name_obj, key) == 0) return i;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// NativeFunction

// Binds keywords, reports misuse in the interpreter's own words and fills defaults: the general path.
// Slots [0, nargs) already hold the positional arguments. Returns false with an exception set.
bool bind_general(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool too_many,
                  PyObject** slots, PyObject** kwargs) {
    const Signature& sig = *f->sig;
    const int n_params = (int)sig.params.size();
    const Py_ssize_t npos = sig.n_positional;
    const Py_ssize_t take = nargs < npos ? nargs : npos;
    uint32_t filled = (1u << take) - 1;  // kMaxParams < 32
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            PyObject* value = args[nargs + j];
            const int idx = find_keyword(sig, key);
            if (idx >= 0) {
                if (filled & (1u << idx)) {
                    PyObject* q = qualname_of(f);
                    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", q, key);
                    Py_XDECREF(q);
                    return false;
                }
                slots[idx] = value;
                filled |= 1u << idx;
            } else if (sig.var_keyword >= 0) {
                if (!*kwargs && !(*kwargs = PyDict_New())) return false;
                if (PyDict_SetItem(*kwargs, key, value) < 0) return false;
            } else {
                PyObject* q = qualname_of(f);
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", q, key);
                Py_XDECREF(q);
                return false;
            }
        }
    }
    if (too_many) {
        Py_ssize_t kwonly_given = 0;
        for (int i = (int)npos; i < n_params; ++i)
            if (sig.params[i].kind == Kind::KeywordOnly && (filled & (1u << i))) ++kwonly_given;
        raise_too_many_positional(f, nargs, kwonly_given);
        return false;
    }
    bool complete = true;
    for (int i = (int)take; i < n_params; ++i) {
        const Param& p = sig.params[i];
        if ((filled & (1u << i)) || p.kind > Kind::KeywordOnly) continue;
        if (p.default_value) {
            slots[i] = p.default_value;
            filled |= 1u << i;
        } else {
            complete = false;
        }
    }
    if (complete) return true;
    // Positional parameters are reported first, as the interpreter does.
    for (Kind kind : {Kind::PositionalOrKeyword, Kind::KeywordOnly}) {
        std::vector<const std::string*> missing;
        for (int i = 0; i < n_params; ++i)
            if (!(filled & (1u << i)) && sig.params[i].kind == kind) missing.push_back(&sig.params[i].name);
        if (!missing.empty()) {
            raise_missing(f, missing, kind == Kind::PositionalOrKeyword ? "positional" : "keyword-only");
            return false;
        }
    }
    return true;
}

// Records which parameter each name of `kwnames` binds (after a successful general bind).
void remember_keywords(FunctionObject* f, PyObject* kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    if (nkw > kMaxParams) return;
    unsigned mask = 0;
    uint32_t extra = 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        const int idx = find_keyword(*f->sig, PyTuple_GET_ITEM(kwnames, j));
        f->kw_slot[j] = static_cast<signed char>(idx);
        if (idx >= 0) mask |= 1u << idx;
        else extra |= 1u << j;
    }
    f->kw_mask = mask;
    f->kw_extra = extra;
    Py_INCREF(kwnames);
    Py_XSETREF(f->kw_names, kwnames);
}

// Whether `kwnames` holds the remembered names, in the same order. The interpreter makes a new tuple
// for every call that unpacks a dict (`f(**kw)`, and every call through a bound method's `tp_call`),
// with the same interned names.
bool remembered_keywords(FunctionObject* f, PyObject* kwnames) {
    PyObject* known = f->kw_names;
    if (kwnames == known) return true;
    if (!known) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    if (PyTuple_GET_SIZE(known) != n) return false;
    for (Py_ssize_t j = 0; j < n; ++j)
        if (PyTuple_GET_ITEM(kwnames, j) != PyTuple_GET_ITEM(known, j)) return false;
    return true;
}

// Binds a call's arguments to the declared list: `frame.slots` (pointing into `args` or into `slots`) and
// the views or objects of *args and **kwargs. False with an exception set on misuse.
bool bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Frame& frame,
          PyObject** slots) {
    const Signature& sig = *f->sig;
    const Py_ssize_t npos = sig.n_positional;
    const bool fits = nargs <= npos || sig.var_positional >= 0;  // surplus arguments have a place
    const Py_ssize_t take = nargs < npos ? nargs : npos;         // arguments bound by position
    if (!kwnames && fits && nargs >= sig.n_required_positional && sig.n_keyword_only == 0) {
        // A positional call covering every required parameter: the common case, bound without
        // copying when every positional parameter is given and no value needs converting.
        if (take == npos && !sig.converts) {
            frame.slots = args;
        } else {
            for (Py_ssize_t i = 0; i < take; ++i) slots[i] = args[i];
            for (Py_ssize_t i = take; i < npos; ++i) slots[i] = sig.params[i].default_value;
        }
        frame.extra_args = args + take;
        frame.n_extra_args = nargs - take;
        return true;
    }
    const unsigned taken = (1u << take) - 1;  // kMaxParams < 32
    if (kwnames && fits && remembered_keywords(f, kwnames) && !(f->kw_mask & taken) &&
        !(sig.named_mask & ~sig.default_mask & ~(f->kw_mask | taken))) {
        // The same keywords as last time, no duplicate and nothing required missing.
        for (Py_ssize_t i = 0; i < take; ++i) slots[i] = args[i];
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            const int idx = f->kw_slot[j];
            if (idx >= 0) slots[idx] = args[nargs + j];
        }
        for (unsigned rest = sig.named_mask & ~(f->kw_mask | taken); rest; rest &= rest - 1) {
            const int i = __builtin_ctz(rest);
            slots[i] = sig.params[i].default_value;
        }
        frame.extra_args = args + take;
        frame.n_extra_args = nargs - take;
        frame.kwnames = kwnames;
        frame.kwvalues = args + nargs;
        frame.kw_extra = f->kw_extra;
        return true;
    }
    for (Py_ssize_t i = 0; i < take; ++i) slots[i] = args[i];
    bool too_many = nargs > npos;
    if (too_many && sig.var_positional >= 0) {
        PyObject* varargs = PyTuple_New(nargs - npos);
        if (!varargs) return false;
        for (Py_ssize_t i = npos; i < nargs; ++i) PyTuple_SET_ITEM(varargs, i - npos, Py_NewRef(args[i]));
        frame.varargs = varargs;
        too_many = false;
    }
    PyObject* kwargs = nullptr;
    const bool ok = bind_general(f, args, nargs, kwnames, too_many, slots, &kwargs);
    frame.kwargs = kwargs;
    if (ok && kwnames) remember_keywords(f, kwnames);
    return ok;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(callable);
    const Signature& sig = *f->sig;
    PyObject* slots[kMaxParams];
    PyObject* owned[kMaxParams];
    int n_owned = 0;
    Frame frame;
    frame.slots = slots;
    PyObject* result = nullptr;
    if (!bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, frame, slots)) goto done;

    for (const int *it = sig.checked.data(), *end = it + sig.checked.size(); it != end; ++it) {
        const int i = *it;
        PyObject* value = frame.slots[i];  // never a var-parameter slot: those are not checked
        if (!check_value(sig.params[i], value)) {
            if (PyErr_Occurred()) goto done;
            // A float-declared value: converted (the frame binds `slots` whenever the signature converts).
            PyObject* converted = to_float(sig.params[i], value);
            if (!converted) goto done;
            owned[n_owned++] = converted;
            slots[i] = converted;
        }
    }

    if (Py_EnterRecursiveCall(" in a native function")) goto done;
    {
        // The body gets its arguments borrowed. Like a Python frame, the call holds the function and `self`
        // (the first argument) itself, so that nothing the body sets off (a weakref callback, a collector
        // pass, another thread) can free them under it, whatever its caller holds.
        PyObject* held_self = PyVectorcall_NARGS(nargsf) ? Py_NewRef(args[0]) : nullptr;
        Py_INCREF(callable);
        result = f->thunk(f->fn, frame);
        Py_DECREF(callable);
        Py_XDECREF(held_self);
    }
    Py_LeaveRecursiveCall();

done:
    for (int i = 0; i < n_owned; ++i) Py_DECREF(owned[i]);
    Py_XDECREF(frame.varargs);
    Py_XDECREF(frame.kwargs);
    return result;
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* annotation_for(Check c) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    auto get = [&](const char* n) { return PyDict_GetItemString(builtins, n); };
    switch (c) {
        case Check::Int: return Py_NewRef(get("int"));
        case Check::Str: return Py_NewRef(get("str"));
        case Check::Float: return Py_NewRef(get("float"));
        case Check::Bool: return Py_NewRef(get("bool"));
        case Check::Dict: return Py_NewRef(get("dict"));
        case Check::List: return Py_NewRef(get("list"));
        case Check::IntOrNone: return PyNumber_Or(get("int"), Py_None);
        case Check::StrOrNone: return PyNumber_Or(get("str"), Py_None);
        case Check::FloatOrNone: return PyNumber_Or(get("float"), Py_None);
        case Check::Any: break;
    }
    return nullptr;
}

PyObject* build_signature(const Signature& sig) {
    PyObject* inspect = PyImport_ImportModule("inspect");
    if (!inspect) return nullptr;
    PyObject* parameter = PyObject_GetAttrString(inspect, "Parameter");
    PyObject* signature_cls = PyObject_GetAttrString(inspect, "Signature");
    PyObject* params = PyList_New(0);
    PyObject* result = nullptr;
    if (parameter && signature_cls && params) {
        bool ok = true;
        for (const Param& p : sig.params) {
            const char* kind_name = p.kind == Kind::PositionalOrKeyword ? "POSITIONAL_OR_KEYWORD"
                                    : p.kind == Kind::KeywordOnly       ? "KEYWORD_ONLY"
                                    : p.kind == Kind::VarPositional     ? "VAR_POSITIONAL"
                                                                        : "VAR_KEYWORD";
            PyObject* kind = PyObject_GetAttrString(parameter, kind_name);
            PyObject* kw = PyDict_New();
            PyObject* pos = kind ? PyTuple_Pack(2, p.name_obj, kind) : nullptr;
            PyObject* ann = annotation_for(p.check);
            ok = pos && kw;
            if (ok && p.default_value) ok = PyDict_SetItemString(kw, "default", p.default_value) == 0;
            if (ok && ann) ok = PyDict_SetItemString(kw, "annotation", ann) == 0;
            PyObject* param = ok ? PyObject_Call(parameter, pos, kw) : nullptr;
            ok = param && PyList_Append(params, param) == 0;
            Py_XDECREF(param);
            Py_XDECREF(ann);
            Py_XDECREF(pos);
            Py_XDECREF(kw);
            Py_XDECREF(kind);
            if (!ok) break;
        }
        if (ok) result = PyObject_CallOneArg(signature_cls, params);
    }
    Py_XDECREF(params);
    Py_XDECREF(signature_cls);
    Py_XDECREF(parameter);
    Py_DECREF(inspect);
    return result;
}

// `__signature__`: an explicitly assigned one (kept in __dict__) wins over the declared list.
PyObject* function_get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->dict) {
        PyObject* assigned = PyDict_GetItemString(f->dict, "__signature__");
        if (assigned) return Py_NewRef(assigned);
    }
    if (!f->signature && !(f->signature = build_signature(*f->sig))) return nullptr;
    return Py_NewRef(f->signature);
}

int function_set_signature(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->dict && !(f->dict = PyDict_New())) return -1;
    if (value == nullptr) return PyDict_DelItemString(f->dict, "__signature__");
    return PyDict_SetItemString(f->dict, "__signature__", value);
}

// `__code__`: an empty code object named after the function, distinct per function (libraries tell an
// overridden method from the base's by comparing code objects).
PyObject* function_get_code(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->code) {
        PyObject* q = qualname_of(f);
        PyObject* m = f->dict ? PyDict_GetItemString(f->dict, "__module__") : nullptr;
        PyObject* filename = PyUnicode_FromFormat("<native %S.%U>", m ? m : Py_None, q);
        const char* name = nullptr;
        PyObject* n = f->dict ? PyDict_GetItemString(f->dict, "__name__") : nullptr;
        if (n && PyUnicode_Check(n)) name = PyUnicode_AsUTF8(n);
        PyCodeObject* code = filename ? PyCode_NewEmpty(PyUnicode_AsUTF8(filename), name ? name : "<native>", 1)
                                      : nullptr;
        Py_XDECREF(filename);
        if (!code) {
            Py_XDECREF(q);
            return nullptr;
        }
        PyObject* named = PyObject_CallMethod(reinterpret_cast<PyObject*>(code), "replace", nullptr);
        Py_DECREF(code);
        if (!named) {
            Py_XDECREF(q);
            return nullptr;
        }
        PyObject* kw = Py_BuildValue("{sO}", "co_qualname", q);
        Py_XDECREF(q);
        PyObject* replace = kw ? PyObject_GetAttrString(named, "replace") : nullptr;
        PyObject* empty = replace ? PyTuple_New(0) : nullptr;
        PyObject* qualified = empty ? PyObject_Call(replace, empty, kw) : nullptr;
        Py_XDECREF(empty);
        Py_XDECREF(replace);
        Py_XDECREF(kw);
        Py_DECREF(named);
        if (!qualified) return nullptr;
        f->code = qualified;
    }
    return Py_NewRef(f->code);
}

PyObject* function_reduce(PyObject* self, PyObject*) {
    // Pickled as a global: the qualified name, resolved in the function's module.
    return PyObject_GetAttrString(self, "__qualname__");
}

PyObject* return_self(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* function_repr(PyObject* self) {
    PyObject* q = qualname_of(reinterpret_cast<FunctionObject*>(self));
    PyObject* r = PyUnicode_FromFormat("<native function %U>", q);
    Py_XDECREF(q);
    return r;
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(f->kw_names);
    Py_VISIT(f->code);
    // Defaults are owned by the declared signature (a default may be any object, even a cycle's member).
    if (f->sig)
        for (const Param& p : f->sig->params) Py_VISIT(p.default_value);
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->kw_names);
    Py_CLEAR(f->code);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    delete f->sig;
    PyObject_GC_Del(self);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"__copy__", return_self, METH_NOARGS, nullptr},
    {"__deepcopy__", return_self, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", function_get_signature, function_set_signature, nullptr, nullptr},
    {"__code__", function_get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* new_function(Signature* sig, Thunk thunk, void* fn, PyObject* name, PyObject* qualname, PyObject* module,
                       PyObject* doc) {
    auto* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) {
        delete sig;
        return nullptr;
    }
    f->vectorcall = function_vectorcall;
    f->dict = PyDict_New();
    f->weakreflist = nullptr;
    f->signature = nullptr;
    f->sig = sig;
    f->thunk = thunk;
    f->fn = fn;
    f->kw_names = nullptr;
    f->kw_mask = 0;
    f->kw_extra = 0;
    f->code = nullptr;
    PyObject_GC_Track(f);
    auto* self = reinterpret_cast<PyObject*>(f);
    if (!f->dict || PyDict_SetItemString(f->dict, "__name__", name) < 0 ||
        PyDict_SetItemString(f->dict, "__qualname__", qualname) < 0 ||
        PyDict_SetItemString(f->dict, "__module__", module) < 0 ||
        PyDict_SetItemString(f->dict, "__doc__", doc ? doc : Py_None) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

// ---------------------------------------------------------------------------------------------
// Wrapper

// Forwards a call, guarded against a forwarding loop taking the interpreter down.
PyObject* forward_call(PyObject* target, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (Py_EnterRecursiveCall(" while forwarding a call")) return nullptr;
    PyObject* r = PyObject_Vectorcall(target, args, nargsf, kwnames);
    Py_LeaveRecursiveCall();
    return r;
}

PyObject* wrapper_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return forward_call(reinterpret_cast<WrapperObject*>(callable)->target, args, nargsf, kwnames);
}

PyObject* wrapper_repr(PyObject* self) {
    auto* w = reinterpret_cast<WrapperObject*>(self);
    PyObject* q = w->dict ? PyDict_GetItemString(w->dict, "__qualname__") : nullptr;
    if (q) return PyUnicode_FromFormat("<wrapper %S of %R>", q, w->target);
    return PyUnicode_FromFormat("<wrapper of %R>", w->target);
}

PyObject* new_wrapper(PyObject* target);

// Pickled and copied as (Wrapper, (), (target, metadata)), for the same reason as a patch.
PyObject* wrapper_reduce(PyObject* self, PyObject*) {
    auto* w = reinterpret_cast<WrapperObject*>(self);
    PyObject* dict = w->dict ? picklable_state(w->dict) : Py_NewRef(Py_None);
    if (!dict) return nullptr;
    PyObject* target = picklable_item(w->target);
    PyObject* r = target ? Py_BuildValue("(O()(OO))", reinterpret_cast<PyObject*>(&WrapperType), target, dict) : nullptr;
    Py_XDECREF(target);
    Py_DECREF(dict);
    return r;
}

PyObject* wrapper_setstate(PyObject* self, PyObject* state) {
    PyObject *target, *dict;
    if (!PyArg_ParseTuple(state, "OO:Wrapper.__setstate__", &target, &dict)) return nullptr;
    auto* w = reinterpret_cast<WrapperObject*>(self);
    Py_XSETREF(w->target, Py_NewRef(target));
    if (dict != Py_None) {
        PyObject* copy = PyDict_Copy(dict);
        if (!copy) return nullptr;
        Py_XSETREF(w->dict, copy);
    }
    Py_RETURN_NONE;
}

PyObject* wrapper_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    PyObject* target = Py_None;
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Wrapper() takes no keyword arguments");
        return nullptr;
    }
    if (!PyArg_ParseTuple(args, "|O:Wrapper", &target)) return nullptr;
    return new_wrapper(target);
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* w = reinterpret_cast<WrapperObject*>(self);
    Py_VISIT(w->dict);
    Py_VISIT(w->target);
    return 0;
}

int wrapper_clear(PyObject* self) {
    auto* w = reinterpret_cast<WrapperObject*>(self);
    Py_CLEAR(w->dict);
    Py_CLEAR(w->target);
    return 0;
}

void wrapper_dealloc(PyObject* self) {
    auto* w = reinterpret_cast<WrapperObject*>(self);
    PyObject_GC_UnTrack(self);
    if (w->weakreflist) PyObject_ClearWeakRefs(self);
    wrapper_clear(self);
    PyObject_GC_Del(self);
}

PyMethodDef wrapper_methods[] = {
    {"__reduce__", wrapper_reduce, METH_NOARGS, nullptr},
    {"__setstate__", wrapper_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef wrapper_members[] = {
    {"__call_target__", T_OBJECT, offsetof(WrapperObject, target), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef wrapper_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* new_wrapper(PyObject* target) {
    auto* w = PyObject_GC_New(WrapperObject, &WrapperType);
    if (!w) return nullptr;
    w->vectorcall = wrapper_vectorcall;
    w->dict = PyDict_New();
    w->weakreflist = nullptr;
    w->target = Py_NewRef(target);
    PyObject_GC_Track(w);
    if (!w->dict) {
        Py_DECREF(w);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(w);
}

// ---------------------------------------------------------------------------------------------
// Weak references

// A weak reference to `target` (`*weak` set), or a new reference to `target` itself when its type cannot be
// weakly referenced.
PyObject* hold(PyObject* target, int* weak) {
    if (PyType_SUPPORTS_WEAKREFS(Py_TYPE(target))) {
        *weak = 1;
        return PyWeakref_NewRef(target, nullptr);
    }
    *weak = 0;
    return Py_NewRef(target);
}

// What `hold` keeps (borrowed): Py_None once a weakly held target is gone.
PyObject* held(PyObject* ref, int weak) { return weak ? PyWeakref_GET_OBJECT(ref) : ref; }

struct WeakRefObject {
    PyObject_HEAD
    PyObject* ref;
    PyObject* type;  // the target's class, to name it once it is gone
    int weak;
};

struct WeakMethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* func;
    PyObject* self_ref;
    int weak;
};

struct WeakSlotObject {
    PyObject_HEAD
    PyObject* name;
    PyObject* doc;
    int kind;  // a WeakSlotKind
};

// The deallocation of a garbage-collected type without weak references to itself.
template <inquiry clear>
void gc_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    clear(self);
    PyObject_GC_Del(self);
}

PyTypeObject WeakRefType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject WeakMethodType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject WeakSlotType = {PyVarObject_HEAD_INIT(nullptr, 0)};

WeakRefObject* as_weak_ref(PyObject* o) { return reinterpret_cast<WeakRefObject*>(o); }
WeakMethodObject* as_weak_method(PyObject* o) { return reinterpret_cast<WeakMethodObject*>(o); }

PyObject* new_weak_ref(PyObject* target) {
    auto* r = PyObject_GC_New(WeakRefObject, &WeakRefType);
    if (!r) return nullptr;
    r->type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(target)));
    r->ref = hold(target, &r->weak);
    if (!r->ref) {
        r->weak = 0;
        Py_DECREF(r);
        return nullptr;
    }
    PyObject_GC_Track(r);
    return reinterpret_cast<PyObject*>(r);
}

PyObject* weak_ref_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    PyObject* target;
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "WeakRef() takes no keyword arguments");
        return nullptr;
    }
    if (!PyArg_ParseTuple(args, "O:WeakRef", &target)) return nullptr;
    return new_weak_ref(target);
}

// r() is the target, None once it is gone (as with weakref.ref).
PyObject* weak_ref_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "WeakRef() takes no arguments when called");
        return nullptr;
    }
    return Py_NewRef(held(as_weak_ref(self)->ref, as_weak_ref(self)->weak));
}

// Copied and pickled as WeakRef(target): the copy refers to the copy of the target (a pipeline being
// copied is memoized before its attributes are), held weakly again.
PyObject* weak_ref_reduce(PyObject* self, PyObject*) {
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(&WeakRefType),
                         held(as_weak_ref(self)->ref, as_weak_ref(self)->weak));
}

PyObject* deep_copy(PyObject* value, PyObject* memo);
int resolve_pending(PyObject* memo);

// Deep-copied as its reduction is (WeakRef(copy of the target)); the target's copy may be the anchor that a
// patch copied earlier in this deep copy waits for (see resolve_pending).
PyObject* weak_ref_deepcopy(PyObject* self, PyObject* memo) {
    PyObject* target = Py_NewRef(held(as_weak_ref(self)->ref, as_weak_ref(self)->weak));
    PyObject* target_copy = deep_copy(target, memo);
    Py_DECREF(target);
    if (!target_copy) return nullptr;
    PyObject* r = new_weak_ref(target_copy);
    Py_DECREF(target_copy);
    if (r && resolve_pending(memo) < 0) Py_CLEAR(r);
    return r;
}

PyObject* weak_ref_repr(PyObject* self) {
    PyObject* target = held(as_weak_ref(self)->ref, as_weak_ref(self)->weak);
    if (as_weak_ref(self)->weak && target == Py_None) return PyUnicode_FromString("<veltix weak reference; dead>");
    return PyUnicode_FromFormat("<veltix weak reference to %s at %p>", Py_TYPE(target)->tp_name, target);
}

int weak_ref_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_weak_ref(self)->ref);
    Py_VISIT(as_weak_ref(self)->type);
    return 0;
}

int weak_ref_clear(PyObject* self) {
    Py_CLEAR(as_weak_ref(self)->ref);
    Py_CLEAR(as_weak_ref(self)->type);
    return 0;
}

PyMethodDef weak_ref_methods[] = {
    {"__reduce__", weak_ref_reduce, METH_NOARGS, nullptr},
    {"__deepcopy__", weak_ref_deepcopy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The object a weak method is bound to (borrowed), or nullptr with ReferenceError once it is gone.
PyObject* bound_object(WeakMethodObject* m) {
    PyObject* obj = held(m->self_ref, m->weak);
    if (m->weak && obj == Py_None) {
        PyErr_Format(PyExc_ReferenceError, "the object that the method %R was bound to no longer exists", m->func);
        return nullptr;
    }
    return obj;
}

// func(obj, *args, **kwargs), as a bound method calls.
PyObject* weak_method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    WeakMethodObject* m = as_weak_method(callable);
    PyObject* obj = bound_object(m);
    if (!obj) return nullptr;
    Py_INCREF(obj);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    PyObject* r;
    if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
        // The caller lent the slot before args[0].
        PyObject** shifted = const_cast<PyObject**>(args) - 1;
        PyObject* saved = shifted[0];
        shifted[0] = obj;
        r = forward_call(m->func, shifted, static_cast<size_t>(nargs + 1), kwnames);
        shifted[0] = saved;
    } else {
        PyObject* small[8];
        PyObject** stack = total + 1 <= 8 ? small : static_cast<PyObject**>(PyMem_Malloc((total + 1) * sizeof(PyObject*)));
        if (!stack) {
            Py_DECREF(obj);
            return PyErr_NoMemory();
        }
        stack[0] = obj;
        for (Py_ssize_t i = 0; i < total; ++i) stack[i + 1] = args[i];
        r = forward_call(m->func, stack, static_cast<size_t>(nargs + 1), kwnames);
        if (stack != small) PyMem_Free(stack);
    }
    Py_DECREF(obj);
    return r;
}

PyObject* new_weak_method(PyObject* func, PyObject* obj) {
    auto* m = PyObject_GC_New(WeakMethodObject, &WeakMethodType);
    if (!m) return nullptr;
    m->vectorcall = weak_method_vectorcall;
    m->func = Py_NewRef(func);
    m->self_ref = hold(obj, &m->weak);
    if (!m->self_ref) {
        m->weak = 0;
        Py_DECREF(m);
        return nullptr;
    }
    PyObject_GC_Track(m);
    return reinterpret_cast<PyObject*>(m);
}

// WeakMethod(bound_method) or WeakMethod(func, obj).
PyObject* weak_method_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    PyObject *first, *second = nullptr;
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "WeakMethod() takes no keyword arguments");
        return nullptr;
    }
    if (!PyArg_ParseTuple(args, "O|O:WeakMethod", &first, &second)) return nullptr;
    if (second) return new_weak_method(first, second);
    if (!PyMethod_Check(first)) {
        PyErr_Format(PyExc_TypeError, "WeakMethod() needs a bound method, not %.100s", Py_TYPE(first)->tp_name);
        return nullptr;
    }
    return new_weak_method(PyMethod_GET_FUNCTION(first), PyMethod_GET_SELF(first));
}

PyObject* weak_method_reduce(PyObject* self, PyObject*) {
    WeakMethodObject* m = as_weak_method(self);
    return Py_BuildValue("(O(OO))", reinterpret_cast<PyObject*>(&WeakMethodType), m->func, held(m->self_ref, m->weak));
}

// What a bound method answers beyond its own: `__self__` (None once gone), the function's attributes
// (`__func__` itself, `__name__`, `__doc__`, ...).
PyObject* weak_method_getattro(PyObject* self, PyObject* name) {
    // The type's own documentation is not the method's.
    if (PyUnicode_CompareWithASCIIString(name, "__doc__") == 0) return PyObject_GetAttr(as_weak_method(self)->func, name);
    PyObject* r = PyObject_GenericGetAttr(self, name);
    if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
    // How the weak method is copied is its own business (its `__reduce__`), never the function's: a native
    // function deep-copies to itself, which would stand a plain function in for the method.
    for (const char* own : {"__deepcopy__", "__copy__", "__getstate__", "__setstate__", "__getnewargs__",
                            "__getnewargs_ex__"}) {
        if (PyUnicode_CompareWithASCIIString(name, own) == 0) return nullptr;
    }
    PyErr_Clear();
    WeakMethodObject* m = as_weak_method(self);
    if (PyUnicode_CompareWithASCIIString(name, "__self__") == 0) return Py_NewRef(held(m->self_ref, m->weak));
    if (PyUnicode_CompareWithASCIIString(name, "__func__") == 0) return Py_NewRef(m->func);
    return PyObject_GetAttr(m->func, name);
}

// The bound method's signature, so inspect shows what a call passes.
PyObject* weak_method_signature(PyObject* self, void*) {
    WeakMethodObject* m = as_weak_method(self);
    PyObject* obj = bound_object(m);
    if (!obj) return nullptr;
    PyObject* method = PyMethod_New(m->func, obj);
    if (!method) return nullptr;
    PyObject* inspect = PyImport_ImportModule("inspect");
    PyObject* r = inspect ? PyObject_CallMethod(inspect, "signature", "O", method) : nullptr;
    Py_XDECREF(inspect);
    Py_DECREF(method);
    return r;
}

// Equal to the bound method it stands for, and to another weak method of the same function and object.
bool method_parts(PyObject* o, PyObject** func, PyObject** obj) {
    if (PyMethod_Check(o)) {
        *func = PyMethod_GET_FUNCTION(o);
        *obj = PyMethod_GET_SELF(o);
        return true;
    }
    if (Py_TYPE(o) == &WeakMethodType) {
        *func = as_weak_method(o)->func;
        *obj = held(as_weak_method(o)->self_ref, as_weak_method(o)->weak);
        return true;
    }
    return false;
}

PyObject* weak_method_richcompare(PyObject* self, PyObject* other, int op) {
    PyObject *f1, *o1, *f2, *o2;
    if ((op != Py_EQ && op != Py_NE) || !method_parts(self, &f1, &o1) || !method_parts(other, &f2, &o2))
        Py_RETURN_NOTIMPLEMENTED;
    int eq = o1 == o2;
    if (eq) {
        eq = PyObject_RichCompareBool(f1, f2, Py_EQ);
        if (eq < 0) return nullptr;
    }
    return Py_NewRef((eq != 0) == (op == Py_EQ) ? Py_True : Py_False);
}

// As a bound method hashes, so the two can stand for each other in a dict.
Py_hash_t weak_method_hash(PyObject* self) {
    WeakMethodObject* m = as_weak_method(self);
    Py_hash_t x = _Py_HashPointer(held(m->self_ref, m->weak));
    Py_hash_t y = PyObject_Hash(m->func);
    if (y == -1) return -1;
    x ^= y;
    return x == -1 ? -2 : x;
}

PyObject* weak_method_repr(PyObject* self) {
    WeakMethodObject* m = as_weak_method(self);
    PyObject* obj = held(m->self_ref, m->weak);
    if (m->weak && obj == Py_None) return PyUnicode_FromFormat("<veltix weak method %R; object gone>", m->func);
    return PyUnicode_FromFormat("<veltix weak method %R of %s at %p>", m->func, Py_TYPE(obj)->tp_name, obj);
}

int weak_method_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_weak_method(self)->func);
    Py_VISIT(as_weak_method(self)->self_ref);
    return 0;
}

int weak_method_clear(PyObject* self) {
    Py_CLEAR(as_weak_method(self)->func);
    Py_CLEAR(as_weak_method(self)->self_ref);
    return 0;
}

PyMethodDef weak_method_methods[] = {
    {"__reduce__", weak_method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef weak_method_getset[] = {
    {"__signature__", weak_method_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The weak form of a callable: a bound method whose object can be weakly referenced becomes a weak method;
// anything else (a weak method included) stays itself. A new reference.
PyObject* weak_callable(PyObject* value) {
    if (PyMethod_Check(value) && PyType_SUPPORTS_WEAKREFS(Py_TYPE(PyMethod_GET_SELF(value))))
        return new_weak_method(PyMethod_GET_FUNCTION(value), PyMethod_GET_SELF(value));
    return Py_NewRef(value);
}

// The weak form of an object: a weak reference where one can be made; else the object (also None).
PyObject* weak_object(PyObject* value) {
    if (Py_TYPE(value) == &WeakRefType || !PyType_SUPPORTS_WEAKREFS(Py_TYPE(value))) return Py_NewRef(value);
    return new_weak_ref(value);
}

// WeakSlot: `obj.<name>` reads the instance `__dict__` entry, a weak reference answering with its target
// (None once gone); assigning stores the weak form.
PyObject* weak_slot_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj) return Py_NewRef(self);
    auto* slot = reinterpret_cast<WeakSlotObject*>(self);
    PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
    if (!dict) return nullptr;
    PyObject* value = PyDict_GetItemWithError(dict, slot->name);
    Py_DECREF(dict);
    if (!value) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(obj)->tp_name, slot->name);
        return nullptr;
    }
    if (Py_TYPE(value) != &WeakRefType) return Py_NewRef(value);
    WeakRefObject* ref = as_weak_ref(value);
    PyObject* target = held(ref->ref, ref->weak);
    if (slot->kind == WeakSlotKind::Required && ref->weak && target == Py_None) {
        // What the object was made for is gone: say so, rather than hand None to code that needs it.
        const char* gone = ref->type ? reinterpret_cast<PyTypeObject*>(ref->type)->tp_name : "object";
        const char* cls = Py_TYPE(obj)->tp_name;
        PyErr_Format(PyExc_ReferenceError,
                     "This %.100s's `%U` (a %s) no longer exists: the %.100s holds it weakly, so that dropping the "
                     "pipeline it was made for frees it, and that pipeline is gone. Keep the pipeline in a variable "
                     "for as long as the %.100s is used.",
                     cls, slot->name, gone, cls, cls);
        return nullptr;
    }
    return Py_NewRef(target);
}

int weak_slot_set(PyObject* self, PyObject* obj, PyObject* value) {
    auto* slot = reinterpret_cast<WeakSlotObject*>(self);
    PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
    if (!dict) return -1;
    int r;
    if (!value) {
        r = PyDict_DelItem(dict, slot->name);
        if (r < 0 && PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(obj)->tp_name, slot->name);
        }
    } else {
        PyObject* stored = slot->kind == WeakSlotKind::Callable ? weak_callable(value) : weak_object(value);
        r = stored ? PyDict_SetItem(dict, slot->name, stored) : -1;
        Py_XDECREF(stored);
    }
    Py_DECREF(dict);
    return r;
}

PyObject* new_weak_slot(PyObject* name, int kind, PyObject* doc) {
    auto* slot = PyObject_New(WeakSlotObject, &WeakSlotType);
    if (!slot) return nullptr;
    slot->name = Py_NewRef(name);
    slot->doc = Py_NewRef(doc ? doc : Py_None);
    slot->kind = kind;
    return reinterpret_cast<PyObject*>(slot);
}

void weak_slot_dealloc(PyObject* self) {
    auto* slot = reinterpret_cast<WeakSlotObject*>(self);
    Py_XDECREF(slot->name);
    Py_XDECREF(slot->doc);
    PyObject_Free(self);
}

PyMemberDef weak_slot_members[] = {
    {"__name__", T_OBJECT, offsetof(WeakSlotObject, name), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(WeakSlotObject, doc), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Patch

PatchObject* as_patch(PyObject* o) { return reinterpret_cast<PatchObject*>(o); }

PyObject* patch_prior_callable(PyObject* self) {
    PatchObject* p = as_patch(self);
    if (p->prior) return Py_NewRef(p->prior);
    // The owner had no value of its own: its class's attribute, bound to it, as attribute access would
    // give it with the patch gone.
    PyObject* owner = patch_owner(p);
    if (!owner) {
        // A call entry fetched from an object that nothing else held: the object went before the call began.
        const char* type = p->owner_type ? reinterpret_cast<PyTypeObject*>(p->owner_type)->tp_name : "object";
        PyErr_Format(PyExc_ReferenceError,
                     "The %s whose `%U` was called no longer exists: it was freed before the call began, because "
                     "nothing else held it once `.%U` had been fetched (as in `copy.deepcopy(pipe).%U(...)`). Keep "
                     "the %s in a variable while calling it.",
                     type, p->name, p->name, p->name, type);
        return nullptr;
    }
    PyTypeObject* type = Py_TYPE(owner);
    PyObject* descr = _PyType_Lookup(type, p->name);
    if (!descr) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", type->tp_name, p->name);
        return nullptr;
    }
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    if (!get) return Py_NewRef(descr);
    // A descriptor's `__get__` may run Python code: the owner and the descriptor are held for it.
    Py_INCREF(owner);
    Py_INCREF(descr);
    PyObject* r = get(descr, owner, reinterpret_cast<PyObject*>(type));
    Py_DECREF(descr);
    Py_DECREF(owner);
    return r;
}

// Whether the patch calls its replacement: switched on, and its anchor (if it has one) still there. A patch
// whose anchor went without the release reaching it passes straight through all the same.
bool patch_calls_replacement(PatchObject* p) {
    return p->active && !p->suspended && (!p->anchor || PyWeakref_GET_OBJECT(p->anchor) != Py_None);
}

// The object a bound method or a weak method is bound to, also as the function of a functools.partial
// (borrowed; None once a weakly held one is gone), or nullptr for any other callable.
PyObject* method_self(PyObject* callable) {
    if (PyMethod_Check(callable)) return PyMethod_GET_SELF(callable);
    if (Py_TYPE(callable) == &WeakMethodType) return held(as_weak_method(callable)->self_ref, as_weak_method(callable)->weak);
    if (std::strcmp(Py_TYPE(callable)->tp_name, "functools.partial") != 0) return nullptr;
    PyObject* func = PyObject_GetAttrString(callable, "func");  // a member: no Python code runs
    if (!func) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* self = PyMethod_Check(func) || Py_TYPE(func) == &WeakMethodType ? method_self(func) : nullptr;
    Py_DECREF(func);  // the partial holds it
    return self;
}

// Whether a patch belongs to no helper any more (see PatchObject in object.hpp): a placeholder, released, or
// a pass-through whose parked replacement's helper is gone.
bool left_behind(const PatchObject* p) {
    if (p->active) return false;
    return p->placeholder || p->replacement == Py_None || method_self(p->replacement) == Py_None;
}

bool patch_left_behind(PyObject* patch) { return Py_TYPE(patch) == &PatchType && left_behind(as_patch(patch)); }

// Takes a patch that was left behind out of its owner while the owner holds it as its own value: the owner gets
// back what it had underneath. 0, or -1 with an error set.
int take_out_left_behind(PyObject* self) {
    PatchObject* p = as_patch(self);
    PyObject* owner = patch_owner(p);
    if (!left_behind(p) || !owner) return 0;
    PyObject** dict = _PyObject_GetDictPtr(owner);
    if (!dict || !*dict) return 0;
    PyObject* current = PyDict_GetItemWithError(*dict, p->name);
    if (!current) return PyErr_Occurred() ? -1 : 0;
    if (current != self) return 0;
    // The owner's `__setattr__` may run Python code: it is held for it, and the value it gets back too.
    Py_INCREF(owner);
    PyObject* prior = Py_XNewRef(p->prior);
    const int r = prior ? PyObject_SetAttr(owner, p->name, prior) : PyObject_DelAttr(owner, p->name);
    Py_XDECREF(prior);
    Py_DECREF(owner);
    return r;
}

PyObject* patch_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PatchObject* p = as_patch(callable);
    if (patch_calls_replacement(p)) {
        // The call holds what it runs, and what that reads: the pipeline may be dropped mid-call (by a hook,
        // another thread or a collector pass), which would release the patch, the helper whose body is running
        // and the pipeline its driver reads. It goes once the call returns; later calls pass straight through.
        PyObject* replacement = Py_NewRef(p->replacement);
        PyObject* anchor = Py_XNewRef(patch_anchor(p));
        ++p->calls;
        PyObject* r = forward_call(replacement, args, nargsf, kwnames);
        --p->calls;
        // Letting go of the pipeline may run its finalizers: the call's error, if any, is set aside for them.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        Py_XDECREF(anchor);
        Py_DECREF(replacement);
        PyErr_Restore(type, value, trace);
        return r;
    }
    if (take_out_left_behind(callable) < 0) return nullptr;
    PyObject* prior = patch_prior_callable(callable);
    if (!prior) return nullptr;
    PyObject* r = forward_call(prior, args, nargsf, kwnames);
    Py_DECREF(prior);
    return r;
}

PyObject* new_patch(PyObject* owner, PyObject* name, PyObject* prior, PyObject* replacement) {
    auto* p = PyObject_GC_New(PatchObject, &PatchType);
    if (!p) return nullptr;
    p->vectorcall = patch_vectorcall;
    p->dict = nullptr;
    p->weakreflist = nullptr;
    p->owner = hold(owner, &p->owner_weak);
    p->name = Py_NewRef(name);
    p->prior = Py_XNewRef(prior);
    p->replacement = Py_NewRef(replacement);
    p->anchor = nullptr;
    p->owner_type = owner == Py_None ? nullptr : Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(owner)));
    p->active = 1;
    p->warned = 0;
    p->with_prior = 0;
    p->placeholder = 0;
    p->calls = 0;
    p->suspended = 0;
    p->counted_class = nullptr;
    PyObject_GC_Track(p);
    if (!p->owner || count_runs_of(p) < 0) {
        Py_DECREF(p);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(p);
}

// The anchor's weakref callback, bound to a weak reference to the patch.
PyObject* anchor_gone(PyObject* patch_ref, PyObject* /*dead anchor ref*/) {
    PyObject* patch = PyWeakref_GET_OBJECT(patch_ref);
    // At interpreter exit everything goes, and the modules a restore would run are being torn down.
    if (patch == Py_None || _Py_IsFinalizing()) Py_RETURN_NONE;
    Py_INCREF(patch);
    const int r = release_patch(patch);
    Py_DECREF(patch);
    if (r < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef anchor_gone_def = {"_anchor_gone", anchor_gone, METH_O,
                               "Releases the patch whose anchor has gone (a weakref callback)."};

int set_patch_anchor(PyObject* patch, PyObject* anchor) {
    PatchObject* p = as_patch(patch);
    Py_CLEAR(p->anchor);
    if (anchor == Py_None || !PyType_SUPPORTS_WEAKREFS(Py_TYPE(anchor))) return 0;
    // The callback holds the patch weakly: a patch dropped first takes its anchor reference with it.
    PyObject* patch_ref = PyWeakref_NewRef(patch, nullptr);
    if (!patch_ref) return -1;
    PyObject* callback = PyCFunction_New(&anchor_gone_def, patch_ref);
    Py_DECREF(patch_ref);
    if (!callback) return -1;
    p->anchor = PyWeakref_NewRef(anchor, callback);
    Py_DECREF(callback);
    return p->anchor ? 0 : -1;
}

// Keeps a placeholder until the deep copy that made it is over (its memo is freed), then takes it out of the
// copied owner, which by then holds it in its `__dict__`.
struct PlaceholderCleanupObject {
    PyObject_HEAD
    PyObject* placeholder;
};

PyTypeObject PlaceholderCleanupType = {PyVarObject_HEAD_INIT(nullptr, 0)};

void placeholder_cleanup_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<PlaceholderCleanupObject*>(self);
    if (c->placeholder) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (take_out_left_behind(c->placeholder) < 0) PyErr_WriteUnraisable(c->placeholder);
        PyErr_Restore(type, value, trace);
        Py_DECREF(c->placeholder);
    }
    PyObject_Free(self);
}

// Pickled and copied as (Patch, (), state), its references in the state: an owner holds its patch, so a
// patch rebuilt from arguments that lead back to it would be copied twice (the copy module memoizes an
// object only once its constructor has returned).
PyObject* patch_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    if ((kwargs && PyDict_GET_SIZE(kwargs)) || PyTuple_GET_SIZE(args)) {
        PyErr_SetString(PyExc_TypeError, "Patch() takes no arguments: patches are made by veltix's install");
        return nullptr;
    }
    PyObject* empty = PyUnicode_FromString("");
    if (!empty) return nullptr;
    PyObject* patch = new_patch(Py_None, empty, nullptr, Py_None);
    Py_DECREF(empty);
    if (patch) as_patch(patch)->active = 0;
    return patch;
}

// The state: (owner, name, prior, had_prior, replacement, active, with_prior, dict, anchor, placeholder).
PyObject* patch_state(PatchObject* p) {
    PyObject* dict = p->dict ? picklable_state(p->dict) : Py_NewRef(Py_None);
    if (!dict) return nullptr;
    PyObject* prior = picklable_item(p->prior ? p->prior : Py_None);
    PyObject* replacement = prior ? picklable_item(p->replacement) : nullptr;
    PyObject* owner = patch_owner(p);
    PyObject* anchor = patch_anchor(p);
    PyObject* r = replacement ? Py_BuildValue("(OOOOOOOOOO)", owner ? owner : Py_None, p->name, prior,
                                              p->prior ? Py_True : Py_False, replacement,
                                              p->active ? Py_True : Py_False, p->with_prior ? Py_True : Py_False,
                                              dict, anchor ? anchor : Py_None,
                                              p->placeholder ? Py_True : Py_False)
                              : nullptr;
    Py_XDECREF(replacement);
    Py_XDECREF(prior);
    Py_DECREF(dict);
    return r;
}

PyObject* patch_reduce(PyObject* self, PyObject*) {
    PyObject* state = patch_state(as_patch(self));
    if (!state) return nullptr;
    PyObject* r = Py_BuildValue("(O()N)", reinterpret_cast<PyObject*>(&PatchType), state);
    return r;
}

PyObject* patch_setstate(PyObject* self, PyObject* state) {
    PyObject *owner, *name, *prior, *replacement, *dict, *anchor = Py_None;
    int had_prior, active, with_prior, placeholder = 0;
    if (!PyArg_ParseTuple(state, "OUOpOppO|Op:Patch.__setstate__", &owner, &name, &prior, &had_prior, &replacement,
                          &active, &with_prior, &dict, &anchor, &placeholder))
        return nullptr;
    PatchObject* p = as_patch(self);
    int owner_weak = 0;
    PyObject* held_owner = hold(owner, &owner_weak);
    if (!held_owner) return nullptr;
    Py_XSETREF(p->owner, held_owner);
    p->owner_weak = owner_weak;
    Py_XSETREF(p->owner_type, owner == Py_None ? nullptr : Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(owner))));
    Py_XSETREF(p->name, Py_NewRef(name));
    Py_XSETREF(p->prior, had_prior ? Py_NewRef(prior) : nullptr);
    Py_XSETREF(p->replacement, Py_NewRef(replacement));
    p->active = active;
    p->with_prior = with_prior;
    p->placeholder = placeholder;
    p->suspended = 0;
    if (count_runs_of(p) < 0) return nullptr;
    if (dict != Py_None) {
        PyObject* copy = PyDict_Copy(dict);
        if (!copy) return nullptr;
        Py_XSETREF(p->dict, copy);
    }
    if (set_patch_anchor(self, anchor) < 0) return nullptr;
    Py_RETURN_NONE;
}

// memo[key] as copy's memo holds it: keyed by id(); nullptr (no error) when absent.
PyObject* memo_get(PyObject* memo, PyObject* obj) {
    PyObject* key = PyLong_FromVoidPtr(obj);
    if (!key) return nullptr;
    PyObject* r = PyObject_GetItem(memo, key);
    Py_DECREF(key);
    if (!r && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return r;
}

int memo_set(PyObject* memo, PyObject* obj, PyObject* value) {
    PyObject* key = PyLong_FromVoidPtr(obj);
    if (!key) return -1;
    const int r = PyObject_SetItem(memo, key, value);
    Py_DECREF(key);
    return r;
}

// copy.deepcopy(value, memo)
PyObject* deep_copy(PyObject* value, PyObject* memo) {
    PyObject* copy = PyImport_ImportModule("copy");
    if (!copy) return nullptr;
    PyObject* r = PyObject_CallMethod(copy, "deepcopy", "OO", value, memo);
    Py_DECREF(copy);
    return r;
}

// A deep copy may reach a patch before the helper's anchor (`copy.deepcopy({"transformer": pipe.transformer,
// "pipe": pipe})`), and cannot tell yet whether the anchor comes later. Such a patch is copied as a placeholder
// and noted in the memo, under the patch type's id, as pending: (patch, copy). Once the anchor is in the memo
// the placeholder becomes the patch's full copy, in place, so that the copied owner and the copied helper's
// lists hold the same, working patch. That is checked wherever the copy may have reached the anchor: at every
// patch copied, and at every WeakRef copied (a helper holds its anchor through one, so a copied helper has
// copied its anchor). A pending copy whose anchor is never copied stays a placeholder.

// The pending list of this deep copy (a new reference), nullptr when none; `make` creates it. nullptr with an
// error set on failure.
PyObject* pending_copies(PyObject* memo, bool make) {
    PyObject* key = reinterpret_cast<PyObject*>(&PatchType);
    PyObject* list = memo_get(memo, key);
    if (!list && !PyErr_Occurred() && make) {
        list = PyList_New(0);
        if (list && memo_set(memo, key, list) < 0) Py_CLEAR(list);
    }
    return list;
}

// Gives `copied` the state of `p` deep-copied through the memo. 0, or -1 with an error set.
int copy_state_into(PyObject* copied, PatchObject* p, PyObject* memo) {
    PyObject* state = patch_state(p);
    PyObject* state_copy = state ? deep_copy(state, memo) : nullptr;
    Py_XDECREF(state);
    PyObject* done = state_copy ? patch_setstate(copied, state_copy) : nullptr;
    Py_XDECREF(state_copy);
    Py_XDECREF(done);
    return done ? 0 : -1;
}

// Completes every pending copy whose anchor the memo now holds. 0, or -1 with an error set.
int resolve_pending(PyObject* memo) {
    PyObject* list = pending_copies(memo, false);
    if (!list) return PyErr_Occurred() ? -1 : 0;
    int r = 0;
    // Completing one copies more, which may complete others: the list is searched again after each.
    for (Py_ssize_t i = 0; r == 0 && i < PyList_GET_SIZE(list);) {
        PyObject* entry = PyList_GET_ITEM(list, i);
        PatchObject* p = as_patch(PyTuple_GET_ITEM(entry, 0));
        PyObject* anchor = patch_anchor(p);
        PyObject* found = anchor ? memo_get(memo, anchor) : nullptr;
        if (!found) {
            if (PyErr_Occurred()) r = -1;
            ++i;
            continue;
        }
        Py_DECREF(found);
        Py_INCREF(entry);
        r = PySequence_DelItem(list, i) < 0 ? -1 : copy_state_into(PyTuple_GET_ITEM(entry, 1), p, memo);
        Py_DECREF(entry);
        i = 0;
    }
    Py_DECREF(list);
    return r;
}

// A placeholder for `p` in `owner_copy`, memoized, with its cleanup kept alive by the memo. A new reference.
PyObject* placeholder_copy(PatchObject* p, PyObject* self, PyObject* owner_copy, PyObject* memo) {
    PyObject* placeholder = new_patch(owner_copy, p->name, nullptr, Py_None);
    if (!placeholder) return nullptr;
    as_patch(placeholder)->active = 0;
    as_patch(placeholder)->placeholder = 1;
    // Memoized before its prior is copied: what the prior leads to may lead back here.
    if (memo_set(memo, self, placeholder) < 0) {
        Py_DECREF(placeholder);
        return nullptr;
    }
    if (p->prior) {
        PyObject* prior = deep_copy(p->prior, memo);
        if (!prior) {
            Py_DECREF(placeholder);
            return nullptr;
        }
        as_patch(placeholder)->prior = prior;
    }
    auto* cleanup = PyObject_New(PlaceholderCleanupObject, &PlaceholderCleanupType);
    if (!cleanup) {
        Py_DECREF(placeholder);
        return nullptr;
    }
    cleanup->placeholder = Py_NewRef(placeholder);
    // What copy keeps alive until the memo goes (copy._keep_alive).
    PyObject* kept = memo_get(memo, memo);
    if (!kept && !PyErr_Occurred()) {
        kept = PyList_New(0);
        if (kept && memo_set(memo, memo, kept) < 0) Py_CLEAR(kept);
    }
    const int appended = kept ? PyList_Append(kept, reinterpret_cast<PyObject*>(cleanup)) : -1;
    Py_XDECREF(kept);
    Py_DECREF(cleanup);
    if (appended < 0) {
        Py_DECREF(placeholder);
        return nullptr;
    }
    return placeholder;
}

// A patch reached before its owner (`copy.deepcopy([pipe.transformer.forward, pipe])`, or a helper's patch
// list first). What its owner answers with underneath is copied as Python copies it, which copies the owner
// too; the copied owner then holds this patch's copy, and that copy is the one, wherever else the patch is met
// in this deep copy: the copied helper's lists and the copied owner hold one patch, which the anchor's copy
// completes if it comes. A copy that stays a placeholder (the anchor never comes) holds its owner strongly, as
// the method it stands for would: nothing but the caller's copy may hold that owner. A new reference.
PyObject* copy_before_owner(PyObject* self, PyObject* memo) {
    PyObject* prior = patch_prior_callable(self);
    if (!prior) return nullptr;
    PyObject* r = deep_copy(prior, memo);
    Py_DECREF(prior);
    if (!r) return nullptr;
    PyObject* copied = memo_get(memo, self);
    if (!copied) return PyErr_Occurred() ? (Py_DECREF(r), nullptr) : r;
    Py_DECREF(r);
    PatchObject* c = Py_TYPE(copied) == &PatchType ? as_patch(copied) : nullptr;
    if (c && c->placeholder && c->owner_weak) {
        PyObject* owner = patch_owner(c);
        if (owner) {
            Py_SETREF(c->owner, Py_NewRef(owner));
            c->owner_weak = 0;
        }
    }
    return copied;
}

// A patch belongs to a copy of its anchor. A part copied without the anchor (`copy.deepcopy(pipe.transformer)`)
// gets no live patch: the copied owner holds a placeholder, with a copy of the owner's own earlier value if it
// had one, that leaves it when the deep copy is over (or at its first call, if sooner) — unless the anchor is
// copied later in the same deep copy (see resolve_pending).
PyObject* patch_deepcopy(PyObject* self, PyObject* memo) {
    PatchObject* p = as_patch(self);
    if (resolve_pending(memo) < 0) return nullptr;
    // Completing a pending copy copies its helper, whose lists may lead to this patch: that copy is the one.
    if (PyObject* done = memo_get(memo, self)) return done;
    if (PyErr_Occurred()) return nullptr;
    PyObject* anchor = patch_anchor(p);
    PyObject* anchor_copy = anchor ? memo_get(memo, anchor) : nullptr;
    if (!anchor_copy && PyErr_Occurred()) return nullptr;
    Py_XDECREF(anchor_copy);
    if (p->anchor && !anchor_copy) {
        PyObject* owner = patch_owner(p);
        PyObject* owner_copy = owner ? memo_get(memo, owner) : nullptr;
        if (!owner_copy) {
            if (PyErr_Occurred()) return nullptr;
            return copy_before_owner(self, memo);
        }
        PyObject* placeholder = placeholder_copy(p, self, owner_copy, memo);
        Py_DECREF(owner_copy);
        if (!placeholder || !anchor) return placeholder;  // an anchor already gone is never copied
        PyObject* list = pending_copies(memo, true);
        PyObject* entry = list ? PyTuple_Pack(2, self, placeholder) : nullptr;
        const int noted = entry ? PyList_Append(list, entry) : -1;
        Py_XDECREF(entry);
        Py_XDECREF(list);
        if (noted < 0) Py_CLEAR(placeholder);
        return placeholder;
    }
    // As copy._reconstruct: the new patch is memoized before its state is copied (the state leads back to it).
    PyObject* empty = PyUnicode_FromString("");
    if (!empty) return nullptr;
    PyObject* copied = new_patch(Py_None, empty, nullptr, Py_None);
    Py_DECREF(empty);
    if (!copied) return nullptr;
    as_patch(copied)->active = 0;
    if (memo_set(memo, self, copied) < 0 || copy_state_into(copied, p, memo) < 0) {
        Py_DECREF(copied);
        return nullptr;
    }
    return copied;
}

// A patch stands for its replacement: `pipe.__call__ == helper._wrapped_pipe_call` holds.
PyObject* patch_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    if (Py_TYPE(other) == &PatchType) {
        const bool same = self == other;
        return Py_NewRef((same == (op == Py_EQ)) ? Py_True : Py_False);
    }
    return PyObject_RichCompare(as_patch(self)->replacement, other, op);
}

Py_hash_t patch_hash(PyObject* self) { return PyObject_Hash(as_patch(self)->replacement); }

// A bound method's identity attributes that the patch does not carry itself are its replacement's:
// `__self__`, `__func__`, `__name__`, `__qualname__`. Nothing else is forwarded (copying and pickling
// must see the patch's own protocol, not its replacement's).
// A released patch or a placeholder calls nothing of its own: they are its prior callable's.
PyObject* patch_getattro(PyObject* self, PyObject* name) {
    PyObject* r = PyObject_GenericGetAttr(self, name);
    if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
    for (const char* forwarded : {"__self__", "__func__", "__name__", "__qualname__"}) {
        if (PyUnicode_CompareWithASCIIString(name, forwarded) == 0) {
            PyErr_Clear();
            PatchObject* p = as_patch(self);
            if (p->replacement != Py_None) return PyObject_GetAttr(p->replacement, name);
            PyObject* prior = patch_prior_callable(self);
            if (!prior) return nullptr;
            r = PyObject_GetAttr(prior, name);
            Py_DECREF(prior);
            return r;
        }
    }
    return nullptr;
}

// The replacement's signature; with copied metadata, `__wrapped__` leads inspect to the original's.
PyObject* patch_get_signature(PyObject* self, void*) {
    PatchObject* p = as_patch(self);
    if (p->dict) {
        if (PyObject* assigned = PyDict_GetItemString(p->dict, "__signature__")) return Py_NewRef(assigned);
        if (PyDict_GetItemString(p->dict, "__wrapped__")) {
            PyErr_SetString(PyExc_AttributeError, "__signature__");
            return nullptr;
        }
    }
    PyObject* target = p->replacement != Py_None ? Py_NewRef(p->replacement) : patch_prior_callable(self);
    if (!target) return nullptr;
    PyObject* inspect = PyImport_ImportModule("inspect");
    PyObject* r = inspect ? PyObject_CallMethod(inspect, "signature", "O", target) : nullptr;
    Py_XDECREF(inspect);
    Py_DECREF(target);
    return r;
}

int patch_set_signature(PyObject* self, PyObject* value, void*) {
    PatchObject* p = as_patch(self);
    if (!p->dict && !(p->dict = PyDict_New())) return -1;
    if (value == nullptr) return PyDict_DelItemString(p->dict, "__signature__");
    return PyDict_SetItemString(p->dict, "__signature__", value);
}

PyObject* patch_get_active(PyObject* self, void*) { return PyBool_FromLong(as_patch(self)->active); }

PyObject* patch_get_with_prior(PyObject* self, void*) { return PyBool_FromLong(as_patch(self)->with_prior); }

PyObject* patch_get_prior(PyObject* self, void*) {
    PatchObject* p = as_patch(self);
    return Py_NewRef(p->prior ? p->prior : Py_None);
}

PyObject* patch_repr(PyObject* self) {
    PatchObject* p = as_patch(self);
    PyObject* owner = patch_owner(p);
    const char* type = owner ? Py_TYPE(owner)->tp_name : "<gone>";
    if (p->placeholder) return PyUnicode_FromFormat("<patch of %s.%U: placeholder of a copy>", type, p->name);
    if (p->replacement == Py_None) return PyUnicode_FromFormat("<patch of %s.%U: released>", type, p->name);
    return PyUnicode_FromFormat("<patch of %s.%U: %s %R>", type, p->name,
                                patch_calls_replacement(p) ? "calls" : "passes through, was", p->replacement);
}

PyObject* patch_get_anchor(PyObject* self, void*) {
    PyObject* anchor = patch_anchor(as_patch(self));
    return Py_NewRef(anchor ? anchor : Py_None);
}

PyObject* patch_get_placeholder(PyObject* self, void*) { return PyBool_FromLong(as_patch(self)->placeholder); }

PyObject* patch_get_calls(PyObject* self, void*) { return PyLong_FromSsize_t(as_patch(self)->calls); }

PyObject* patch_get_owner(PyObject* self, void*) {
    PyObject* owner = patch_owner(as_patch(self));
    return Py_NewRef(owner ? owner : Py_None);
}

int patch_traverse(PyObject* self, visitproc visit, void* arg) {
    PatchObject* p = as_patch(self);
    Py_VISIT(p->dict);
    Py_VISIT(p->owner);
    Py_VISIT(p->name);
    Py_VISIT(p->prior);
    Py_VISIT(p->replacement);
    Py_VISIT(p->anchor);
    Py_VISIT(p->owner_type);
    Py_VISIT(p->counted_class);
    return 0;
}

int patch_clear(PyObject* self) {
    PatchObject* p = as_patch(self);
    stop_counting_runs_of(p);
    Py_CLEAR(p->dict);
    Py_CLEAR(p->owner);
    Py_CLEAR(p->name);
    Py_CLEAR(p->prior);
    Py_CLEAR(p->replacement);
    Py_CLEAR(p->anchor);
    Py_CLEAR(p->owner_type);
    return 0;
}

void patch_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_patch(self)->weakreflist) PyObject_ClearWeakRefs(self);
    patch_clear(self);
    PyObject_GC_Del(self);
}

PyMethodDef patch_methods[] = {
    {"__reduce__", patch_reduce, METH_NOARGS, nullptr},
    {"__setstate__", patch_setstate, METH_O, nullptr},
    {"__deepcopy__", patch_deepcopy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef patch_members[] = {
    {"name", T_OBJECT, offsetof(PatchObject, name), READONLY, "The patched attribute."},
    {"replacement", T_OBJECT, offsetof(PatchObject, replacement), READONLY, "What the patch calls while active."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef patch_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", patch_get_signature, patch_set_signature, nullptr, nullptr},
    {"owner", patch_get_owner, nullptr, "The object whose attribute is patched (held weakly; None once gone).", nullptr},
    {"active", patch_get_active, nullptr, "Whether calls go to the replacement (else to the prior callable).",
     nullptr},
    {"prior", patch_get_prior, nullptr, "The owner's own value before the patch, None when it had none.", nullptr},
    {"with_prior", patch_get_with_prior, nullptr, "Whether the patch is taken out together with the layer it wraps.",
     nullptr},
    {"anchor", patch_get_anchor, nullptr,
     "What the helper was made for (held weakly; None once gone or for none): the patch goes with it.", nullptr},
    {"placeholder", patch_get_placeholder, nullptr,
     "Whether this is what a copy made without the anchor holds in the patch's place, until it takes itself out.",
     nullptr},
    {"calls", patch_get_calls, nullptr,
     "How many calls of the replacement are under way (in any thread): nonzero while a run passes through.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef method_ref_methods[] = {
    {"__reduce__", method_ref_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const void* native_body(PyObject* obj) {
    return Py_TYPE(obj) == &FunctionType ? reinterpret_cast<FunctionObject*>(obj)->fn : nullptr;
}

Api api_table = {kApiVersion,     &FunctionType,   &WrapperType,  new_function,
                 new_wrapper,     &PatchType,      new_patch,     patch_prior_callable,
                 picklable_state, native_body,     &WeakRefType,  &WeakMethodType,
                 new_weak_slot,   set_patch_anchor, patch_left_behind, method_self};

}  // namespace

int ready_types() {
    FunctionType.tp_name = "veltix._native.NativeFunction";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_doc = "A function implemented in C++ with a declared Python parameter list.";
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_methods = function_methods;
    FunctionType.tp_getset = function_getset;
    if (PyType_Ready(&FunctionType) < 0) return -1;

    WrapperType.tp_name = "veltix._native.Wrapper";
    WrapperType.tp_basicsize = sizeof(WrapperObject);
    WrapperType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    WrapperType.tp_doc = "Forwards every call to its target; carries the replaced callable's metadata.";
    WrapperType.tp_vectorcall_offset = offsetof(WrapperObject, vectorcall);
    WrapperType.tp_call = PyVectorcall_Call;
    WrapperType.tp_dictoffset = offsetof(WrapperObject, dict);
    WrapperType.tp_weaklistoffset = offsetof(WrapperObject, weakreflist);
    WrapperType.tp_traverse = wrapper_traverse;
    WrapperType.tp_clear = wrapper_clear;
    WrapperType.tp_dealloc = wrapper_dealloc;
    WrapperType.tp_repr = wrapper_repr;
    WrapperType.tp_methods = wrapper_methods;
    WrapperType.tp_members = wrapper_members;
    WrapperType.tp_getset = wrapper_getset;
    WrapperType.tp_new = wrapper_new;
    if (PyType_Ready(&WrapperType) < 0) return -1;

    PatchType.tp_name = "veltix._native.Patch";
    PatchType.tp_basicsize = sizeof(PatchObject);
    PatchType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    PatchType.tp_vectorcall_offset = offsetof(PatchObject, vectorcall);
    PatchType.tp_call = PyVectorcall_Call;
    PatchType.tp_dictoffset = offsetof(PatchObject, dict);
    PatchType.tp_weaklistoffset = offsetof(PatchObject, weakreflist);
    PatchType.tp_traverse = patch_traverse;
    PatchType.tp_clear = patch_clear;
    PatchType.tp_dealloc = patch_dealloc;
    PatchType.tp_repr = patch_repr;
    PatchType.tp_richcompare = patch_richcompare;
    PatchType.tp_hash = patch_hash;
    PatchType.tp_getattro = patch_getattro;
    PatchType.tp_methods = patch_methods;
    PatchType.tp_members = patch_members;
    PatchType.tp_getset = patch_getset;
    PatchType.tp_new = patch_new;
    if (PyType_Ready(&PatchType) < 0) return -1;

    PlaceholderCleanupType.tp_name = "veltix._native.PlaceholderCleanup";
    PlaceholderCleanupType.tp_basicsize = sizeof(PlaceholderCleanupObject);
    PlaceholderCleanupType.tp_flags = Py_TPFLAGS_DEFAULT;
    PlaceholderCleanupType.tp_doc = "Takes a copy's placeholder out of its owner when the deep copy is over.";
    PlaceholderCleanupType.tp_dealloc = placeholder_cleanup_dealloc;
    if (PyType_Ready(&PlaceholderCleanupType) < 0) return -1;

    WeakRefType.tp_name = "veltix._native.WeakRef";
    WeakRefType.tp_basicsize = sizeof(WeakRefObject);
    WeakRefType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    WeakRefType.tp_doc = "WeakRef(target): a reference that does not keep `target` alive (a strong one when its type "
                         "cannot be weakly referenced); calling it gives the target, None once it is gone. Copies and "
                         "pickles refer to the copy of the target.";
    WeakRefType.tp_call = weak_ref_call;
    WeakRefType.tp_traverse = weak_ref_traverse;
    WeakRefType.tp_clear = weak_ref_clear;
    WeakRefType.tp_dealloc = gc_dealloc<weak_ref_clear>;
    WeakRefType.tp_repr = weak_ref_repr;
    WeakRefType.tp_methods = weak_ref_methods;
    WeakRefType.tp_new = weak_ref_new;
    if (PyType_Ready(&WeakRefType) < 0) return -1;

    WeakMethodType.tp_name = "veltix._native.WeakMethod";
    WeakMethodType.tp_basicsize = sizeof(WeakMethodObject);
    WeakMethodType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    WeakMethodType.tp_doc = "WeakMethod(bound_method) or WeakMethod(func, obj): calls func(obj, ...) like the bound "
                            "method, holding obj weakly; compares equal to the bound method.";
    WeakMethodType.tp_vectorcall_offset = offsetof(WeakMethodObject, vectorcall);
    WeakMethodType.tp_call = PyVectorcall_Call;
    WeakMethodType.tp_getattro = weak_method_getattro;
    WeakMethodType.tp_richcompare = weak_method_richcompare;
    WeakMethodType.tp_hash = weak_method_hash;
    WeakMethodType.tp_traverse = weak_method_traverse;
    WeakMethodType.tp_clear = weak_method_clear;
    WeakMethodType.tp_dealloc = gc_dealloc<weak_method_clear>;
    WeakMethodType.tp_repr = weak_method_repr;
    WeakMethodType.tp_methods = weak_method_methods;
    WeakMethodType.tp_getset = weak_method_getset;
    WeakMethodType.tp_new = weak_method_new;
    if (PyType_Ready(&WeakMethodType) < 0) return -1;

    WeakSlotType.tp_name = "veltix._native.WeakSlot";
    WeakSlotType.tp_basicsize = sizeof(WeakSlotObject);
    WeakSlotType.tp_flags = Py_TPFLAGS_DEFAULT;
    WeakSlotType.tp_descr_get = weak_slot_get;
    WeakSlotType.tp_descr_set = weak_slot_set;
    WeakSlotType.tp_dealloc = weak_slot_dealloc;
    WeakSlotType.tp_members = weak_slot_members;
    if (PyType_Ready(&WeakSlotType) < 0) return -1;

    MethodRefType.tp_name = "veltix._native.MethodRef";
    MethodRefType.tp_basicsize = sizeof(MethodRefObject);
    MethodRefType.tp_flags = Py_TPFLAGS_DEFAULT;
    MethodRefType.tp_doc = "A bound method in pickled state: unpickles as types.MethodType(func, self).";
    MethodRefType.tp_dealloc = method_ref_dealloc;
    MethodRefType.tp_methods = method_ref_methods;
    if (PyType_Ready(&MethodRefType) < 0) return -1;

    PyObject* module_name = PyUnicode_FromString("veltix._native");
    if (!module_name) return -1;
    bind_function = PyCFunction_NewEx(&bind_method_def, nullptr, module_name);
    Py_DECREF(module_name);
    return bind_function ? 0 : -1;
}

Api* api_table_ptr() { return &api_table; }

PyObject* bind_method_function() { return bind_function; }

}  // namespace veltix::native
