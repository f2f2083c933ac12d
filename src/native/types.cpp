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
#include <Python.h>
#include <structmember.h>

#include <string>

#include "veltix/native/object.hpp"

namespace veltix::native {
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
    // Call sites pass the same keyword-name tuple on every call: the slots its names bound to last
    // time are remembered, so a repeated keyword call skips the name search.
    PyObject* kw_names;                 // the tuple, or nullptr
    signed char kw_slot[kMaxParams];    // per keyword: its parameter, or -1 for **kwargs
    unsigned kw_mask;                   // the parameters those keywords fill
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
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        const int idx = find_keyword(*f->sig, PyTuple_GET_ITEM(kwnames, j));
        f->kw_slot[j] = static_cast<signed char>(idx);
        if (idx >= 0) mask |= 1u << idx;
    }
    f->kw_mask = mask;
    Py_INCREF(kwnames);
    Py_XSETREF(f->kw_names, kwnames);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(callable);
    const Signature& sig = *f->sig;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t npos = sig.n_positional;

    PyObject* slots[kMaxParams];
    PyObject* owned[kMaxParams];
    PyObject* const* bound = slots;
    int n_owned = 0;
    PyObject* varargs = nullptr;
    PyObject* kwargs = nullptr;
    PyObject* result = nullptr;

    if (!kwnames && nargs <= npos && nargs >= sig.n_required_positional && sig.n_keyword_only == 0) {
        // A positional call covering every required parameter: the common case, bound without
        // copying when every positional parameter is given and no value needs converting.
        if (nargs == npos && !sig.converts) {
            bound = args;
        } else {
            for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
            for (Py_ssize_t i = nargs; i < npos; ++i) slots[i] = sig.params[i].default_value;
        }
    } else if (kwnames && kwnames == f->kw_names && nargs <= npos && !(f->kw_mask & ((1u << nargs) - 1)) &&
               !(sig.named_mask & ~sig.default_mask & ~(f->kw_mask | ((1u << nargs) - 1)))) {
        // The same keywords as last time, no duplicate and nothing required missing.
        for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            const int idx = f->kw_slot[j];
            if (idx >= 0) {
                slots[idx] = args[nargs + j];
            } else {
                if (!kwargs && !(kwargs = PyDict_New())) goto done;
                if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0) goto done;
            }
        }
        for (unsigned rest = sig.named_mask & ~(f->kw_mask | ((1u << nargs) - 1)); rest; rest &= rest - 1) {
            const int i = __builtin_ctz(rest);
            slots[i] = sig.params[i].default_value;
        }
    } else {
        const Py_ssize_t take = nargs < npos ? nargs : npos;
        for (Py_ssize_t i = 0; i < take; ++i) slots[i] = args[i];
        bool too_many = nargs > npos;
        if (too_many && sig.var_positional >= 0) {
            varargs = PyTuple_New(nargs - npos);
            if (!varargs) return nullptr;
            for (Py_ssize_t i = npos; i < nargs; ++i) PyTuple_SET_ITEM(varargs, i - npos, Py_NewRef(args[i]));
            too_many = false;
        }
        if (!bind_general(f, args, nargs, kwnames, too_many, slots, &kwargs)) goto done;
        if (kwnames && nargs <= npos) remember_keywords(f, kwnames);
    }

    for (const int *it = sig.checked.data(), *end = it + sig.checked.size(); it != end; ++it) {
        const int i = *it;
        PyObject* value = bound[i];  // never a var-parameter slot: those are not checked
        if (!check_value(sig.params[i], value)) {
            if (PyErr_Occurred()) goto done;
            // A float-declared value: converted (bound is `slots` whenever the signature converts).
            PyObject* converted = to_float(sig.params[i], value);
            if (!converted) goto done;
            owned[n_owned++] = converted;
            slots[i] = converted;
        }
    }

    if (Py_EnterRecursiveCall(" in a native function")) goto done;
    {
        const Frame frame{bound, varargs, kwargs};
        result = f->thunk(f->fn, frame);
    }
    Py_LeaveRecursiveCall();

done:
    for (int i = 0; i < n_owned; ++i) Py_DECREF(owned[i]);
    Py_XDECREF(varargs);
    Py_XDECREF(kwargs);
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
// Patch

PatchObject* as_patch(PyObject* o) { return reinterpret_cast<PatchObject*>(o); }

PyObject* patch_prior_callable(PyObject* self) {
    PatchObject* p = as_patch(self);
    if (p->prior) return Py_NewRef(p->prior);
    // The owner had no value of its own: its class's attribute, bound to it, as attribute access would
    // give it with the patch gone.
    PyTypeObject* type = Py_TYPE(p->owner);
    PyObject* descr = _PyType_Lookup(type, p->name);
    if (!descr) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", type->tp_name, p->name);
        return nullptr;
    }
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    if (!get) return Py_NewRef(descr);
    return get(descr, p->owner, reinterpret_cast<PyObject*>(type));
}

PyObject* patch_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PatchObject* p = as_patch(callable);
    if (p->active) return forward_call(p->replacement, args, nargsf, kwnames);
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
    p->owner = Py_NewRef(owner);
    p->name = Py_NewRef(name);
    p->prior = Py_XNewRef(prior);
    p->replacement = Py_NewRef(replacement);
    p->active = 1;
    p->warned = 0;
    p->with_prior = 0;
    PyObject_GC_Track(p);
    return reinterpret_cast<PyObject*>(p);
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

PyObject* patch_reduce(PyObject* self, PyObject*) {
    PatchObject* p = as_patch(self);
    PyObject* dict = p->dict ? picklable_state(p->dict) : Py_NewRef(Py_None);
    if (!dict) return nullptr;
    PyObject* prior = picklable_item(p->prior ? p->prior : Py_None);
    PyObject* replacement = prior ? picklable_item(p->replacement) : nullptr;
    PyObject* r = replacement ? Py_BuildValue("(O()(OOOOOOOO))", reinterpret_cast<PyObject*>(&PatchType), p->owner,
                                              p->name, prior, p->prior ? Py_True : Py_False, replacement,
                                              p->active ? Py_True : Py_False,
                                              p->with_prior ? Py_True : Py_False, dict)
                              : nullptr;
    Py_XDECREF(replacement);
    Py_XDECREF(prior);
    Py_DECREF(dict);
    return r;
}

PyObject* patch_setstate(PyObject* self, PyObject* state) {
    PyObject *owner, *name, *prior, *replacement, *dict;
    int had_prior, active, with_prior;
    if (!PyArg_ParseTuple(state, "OUOpOppO:Patch.__setstate__", &owner, &name, &prior, &had_prior, &replacement,
                          &active, &with_prior, &dict))
        return nullptr;
    PatchObject* p = as_patch(self);
    Py_XSETREF(p->owner, Py_NewRef(owner));
    Py_XSETREF(p->name, Py_NewRef(name));
    Py_XSETREF(p->prior, had_prior ? Py_NewRef(prior) : nullptr);
    Py_XSETREF(p->replacement, Py_NewRef(replacement));
    p->active = active;
    p->with_prior = with_prior;
    if (dict != Py_None) {
        PyObject* copy = PyDict_Copy(dict);
        if (!copy) return nullptr;
        Py_XSETREF(p->dict, copy);
    }
    Py_RETURN_NONE;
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
PyObject* patch_getattro(PyObject* self, PyObject* name) {
    PyObject* r = PyObject_GenericGetAttr(self, name);
    if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
    for (const char* forwarded : {"__self__", "__func__", "__name__", "__qualname__"}) {
        if (PyUnicode_CompareWithASCIIString(name, forwarded) == 0) {
            PyErr_Clear();
            return PyObject_GetAttr(as_patch(self)->replacement, name);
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
    PyObject* inspect = PyImport_ImportModule("inspect");
    if (!inspect) return nullptr;
    PyObject* r = PyObject_CallMethod(inspect, "signature", "O", p->replacement);
    Py_DECREF(inspect);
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
    return PyUnicode_FromFormat("<patch of %s.%U: %s %R>", Py_TYPE(p->owner)->tp_name, p->name,
                                p->active ? "calls" : "passes through, was", p->replacement);
}

int patch_traverse(PyObject* self, visitproc visit, void* arg) {
    PatchObject* p = as_patch(self);
    Py_VISIT(p->dict);
    Py_VISIT(p->owner);
    Py_VISIT(p->name);
    Py_VISIT(p->prior);
    Py_VISIT(p->replacement);
    return 0;
}

int patch_clear(PyObject* self) {
    PatchObject* p = as_patch(self);
    Py_CLEAR(p->dict);
    Py_CLEAR(p->owner);
    Py_CLEAR(p->name);
    Py_CLEAR(p->prior);
    Py_CLEAR(p->replacement);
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
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef patch_members[] = {
    {"owner", T_OBJECT, offsetof(PatchObject, owner), READONLY, "The object whose attribute is patched."},
    {"name", T_OBJECT, offsetof(PatchObject, name), READONLY, "The patched attribute."},
    {"replacement", T_OBJECT, offsetof(PatchObject, replacement), READONLY, "What the patch calls while active."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef patch_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", patch_get_signature, patch_set_signature, nullptr, nullptr},
    {"active", patch_get_active, nullptr, "Whether calls go to the replacement (else to the prior callable).",
     nullptr},
    {"prior", patch_get_prior, nullptr, "The owner's own value before the patch, None when it had none.", nullptr},
    {"with_prior", patch_get_with_prior, nullptr, "Whether the patch is taken out together with the layer it wraps.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef method_ref_methods[] = {
    {"__reduce__", method_ref_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

Api api_table = {kApiVersion,  &FunctionType,         &WrapperType,   new_function, new_wrapper,
                 &PatchType,   new_patch,             patch_prior_callable, picklable_state};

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
