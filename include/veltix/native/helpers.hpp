// Small helpers every deliverable needs: interned names, cheap calls into Python, bound methods,
// wrappers that keep the replaced callable's metadata, and warnings attributed to the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

namespace veltix::native {
namespace py = pybind11;

// An interned Python string made once per use site: `obj.attr(VN_NAME("schedule"))`.
#define VN_NAME(text)                                                   \
    ([]() -> ::pybind11::handle {                                       \
        static PyObject* interned_ = PyUnicode_InternFromString(text); \
        return interned_;                                               \
    }())

// An attribute name for state kept in the instance `__dict__`, made once per use site: `VN_ATTR("step")`.
// `vn::get(obj, VN_ATTR("step"))` and `vn::set(obj, VN_ATTR("step"), value)` act exactly as `obj.step` and
// `obj.step = value`. While the object's class has nothing under the name (no property, method or class
// attribute, in the class or a base) and no custom attribute access, they go straight to the instance
// dict, which is what attribute access then does; the use site remembers the class it checked, by
// identity and version tag (never used otherwise), and any change to that class or a base makes it check
// again. Usable wherever a name is: it converts to the interned string.
struct AttrName {
    explicit AttrName(const char* text);
    operator py::handle() const { return name; }  // NOLINT: usable as the plain name
    PyObject* name;
    const void* checked_type = nullptr;
    unsigned int checked_version = 0;
};

#define VN_ATTR(text)                                                              \
    ([]() -> ::veltix::native::AttrName& {                                         \
        static ::veltix::native::AttrName attr_(text);                             \
        return attr_;                                                              \
    }())

// callable(*args) through vectorcall.
template <class... A>
py::object call(py::handle callable, A&&... args) {
    py::object owned[] = {py::object(), py::reinterpret_borrow<py::object>(py::handle(args))...};
    PyObject* argv[sizeof...(A) + 1];
    for (size_t i = 0; i <= sizeof...(A); ++i) argv[i] = owned[i].ptr();
    PyObject* r = PyObject_Vectorcall(callable.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A keyword argument for call_kw / call_method_kw: name must be an interned string (VN_NAME).
struct KW {
    py::handle name;
    py::handle value;
};

// callable(*args, **keywords); positional arguments first, then the keywords in order.
py::object call_kw(py::handle callable, std::initializer_list<py::handle> args, std::initializer_list<KW> kws);

// obj.name(*args, **keywords) without building a bound method; the method is looked up through the
// instance, so an instance-level replacement wins.
py::object call_method_kw(py::handle obj, py::handle name, std::initializer_list<py::handle> args,
                          std::initializer_list<KW> kws);
template <class... A>
py::object call_method(py::handle obj, py::handle name, A&&... args) {
    return call_method_kw(obj, name, {py::handle(args)...}, {});
}

// obj(*args, **kwargs) with the keywords of a dict (which may be empty or null).
py::object call_with(py::handle callable, py::handle args_tuple, py::handle kwargs_dict);

class Varargs;
class Kwargs;
// callable(*first, *args, **kwargs) with a native body's own *args and **kwargs, passed on as the call
// received them: no tuple or dict is built. `call_method_with` looks `name` up through the instance, as
// call_method does.
py::object call_with(py::handle callable, std::initializer_list<py::handle> first, const Varargs& args,
                     const Kwargs& kwargs);
py::object call_method_with(py::handle obj, py::handle name, std::initializer_list<py::handle> first,
                            const Varargs& args, const Kwargs& kwargs);

// `obj.<name>` looked up once, as a method call looks it up. `runs(body)` tells whether the lookup found the
// native function this module defined with `body` (a named function passed to `Class::def`), with nothing
// overriding it: no Python subclass, no replacement on the instance, no patched class. The module may then
// run `body` directly, with the same effect as the call; otherwise it calls what the lookup found:
// `m(a, b)`, `m.call_with({first...}, args, kwargs)`.
class Method {
public:
    Method(py::handle obj, py::handle name);
    bool runs(const void* body) const;
    template <class R, class... A>
    bool runs(R (*body)(A...)) const {
        return runs(reinterpret_cast<const void*>(body));
    }
    template <class... A>
    py::object operator()(A&&... args) const {
        return call({py::handle(args)...});
    }
    py::object call_with(std::initializer_list<py::handle> first, const Varargs& args, const Kwargs& kwargs) const;
    // `m(*args, **keywords)`; names are interned strings (VN_NAME), as for call_method_kw.
    py::object call_kw(std::initializer_list<py::handle> args, std::initializer_list<KW> kws) const;

private:
    py::object call(std::initializer_list<py::handle> args) const;
    py::handle obj_;
    py::object found_;
    bool unbound_ = false;  // `found_` is the class's function: `obj_` goes first
};

// Whether `function` is the native function defined with `body` (for an explicit base call: whether the
// named class still holds its own function).
bool is_body(py::handle function, const void* body);

// What the class of `obj` (or a base, in method resolution order) holds under `name`, as attribute access
// and the operators find it there; an empty handle when nothing. Borrowed: compare it by identity with an
// object held elsewhere (e.g. a property or function the module fetched from its own class). Where the
// class holds a data descriptor (a property) and `default_attribute_access(obj)`, `obj.<name>` is that
// descriptor's result; `obj[key]` calls the `__getitem__` found.
py::handle class_attr(py::handle obj, py::handle name);
// Whether `obj` has the interpreter's own attribute access (no `__getattribute__`, `__getattr__`,
// `__setattr__` or `__delattr__` of its class).
bool default_attribute_access(py::handle obj);
// Exactly an int (what an int-declared parameter accepts: not a bool), exactly a list (no subclass).
bool is_int(py::handle obj);
bool is_list(py::handle obj);

// The bound method `obj.name`, found through the instance like any attribute.
py::object bound(py::handle obj, py::handle name);

// Copies __module__, __name__, __qualname__, __doc__ and __dict__ of `wrapped` onto `wrapper` and sets
// __wrapped__, as functools.update_wrapper does; inspect.signature(wrapper) then shows the wrapped
// callable's parameters.
void copy_metadata(py::handle wrapper, py::handle wrapped);

// A callable that forwards every call to `target` and carries the metadata of `wrapped`. The wrapper
// is garbage-collected like any Python object: it references `target` (typically a bound method of a
// helper) visibly to the collector.
py::object wrap(py::handle target, py::handle wrapped);

// A warning of `category`, with `stacklevel` counted as Python's warnings.warn would count it inside the
// native method: 2 points at the caller of that method.
void warn(PyObject* category, const std::string& message, int stacklevel);
// A warning attributed to the nearest caller outside the named packages (a package covers its
// submodules): a warning issued while a package's own entry runs (`smash(...)` calling `_apply`) points
// at the user's line, where Python's default filters show it. Called from user code directly, it points
// at the caller of the native method, as `warn(..., 2)` does.
void warn_outside(PyObject* category, const std::string& message, std::initializer_list<const char*> packages);

// Python's truth test, comparison and len(), raising the Python error where Python would.
bool truthy(py::handle value);
bool compare(py::handle a, py::handle b, int op);  // op: Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE
Py_ssize_t length(py::handle obj);

// (*a, *b) as one tuple.
py::tuple concat(py::handle a, py::handle b);

// ---------------------------------------------------------------------------------------------
// Attributes and containers, raising the Python error where Python would

// obj.<name>, obj.<name> = value for instance state (see VN_ATTR)
py::object get(py::handle obj, AttrName& name);
void set(py::handle obj, AttrName& name, py::handle value);
void set(py::handle obj, AttrName& name, long long value);
void set_bool(py::handle obj, AttrName& name, bool value);
// obj.<name> = value
void set(py::handle obj, py::handle name, py::handle value);
void set(py::handle obj, py::handle name, long long value);
void set(py::handle obj, py::handle name, double value);
void set_bool(py::handle obj, py::handle name, bool value);
// hasattr(obj, name): only an AttributeError means "no".
bool hasattr(py::handle obj, py::handle name);
// del obj.<name>; `delattr_if_present` ignores an AttributeError (and is safe inside error handling:
// it leaves the error being handled alone).
void delattr(py::handle obj, py::handle name);
void delattr_if_present(py::handle obj, py::handle name);
bool isinstance(py::handle obj, py::handle cls);
// obj[key], obj[index], obj[key] = value
py::object getitem(py::handle obj, py::handle key);
py::object getitem(py::handle obj, long long index);
void setitem(py::handle obj, py::handle key, py::handle value);
// `key in container`
bool contains(py::handle container, py::handle key);
// The value of `dict[key]`, or an empty object when the dict (exactly a dict or a subclass) has no such key.
py::object dict_get(py::handle dict, py::handle key);
// `a // b` as the interpreter evaluates it (exact on ints of any size, Python's rounding and errors).
py::object floordiv(py::handle a, py::handle b);
// `a <op> b` as the interpreter evaluates it (a tensor for tensors); op: Py_LT, Py_LE, Py_EQ, ...
py::object rich_compare(py::handle a, py::handle b, int op);
// Refuses, as the interpreter does with MemoryError, a list of `n` items that could never be made; call it
// before building a C++ vector of a caller-given length.
void check_list_length(long long n);
// tuple(iterable); items[start:] of a tuple; a new dict with the items of `dict`
py::tuple as_tuple(py::handle iterable);
py::tuple tail(py::handle tuple, Py_ssize_t start);
py::dict copy_dict(py::handle dict);
// Exactly `n` values, as `a, b, c = iterable` takes them (the interpreter's ValueError texts).
py::tuple unpack(py::handle iterable, Py_ssize_t n);
// The keywords of `**mapping` as a dict: the mapping itself when it is a dict, else a new dict;
// TypeError "argument after ** must be a mapping, not X" otherwise.
py::dict as_kwargs(py::handle mapping);

// ---------------------------------------------------------------------------------------------
// `with manager as entered: body(entered)`

namespace detail {
// Calls `exit(manager, type, value, traceback)` for the error in `e`; true when it suppresses the error.
bool exit_with_error(py::handle exit, py::handle manager, py::error_already_set& e);
// Inside a catch block: the C++ exception in flight as a Python error.
py::error_already_set current_as_python_error();
py::object enter(py::handle manager, py::object& exit);
void exit_cleanly(py::handle exit, py::handle manager);
}  // namespace detail

// Runs `body(entered)` inside the context manager, as Python's `with` statement does: on an error
// (a Python error or any C++ exception) `__exit__` receives it live and may suppress it, in which case
// `with` returns a default-constructed result; otherwise the error propagates unchanged.
template <class F>
auto with(py::handle manager, F&& body) -> decltype(body(std::declval<py::object>())) {
    using R = decltype(body(std::declval<py::object>()));
    py::object exit;
    py::object entered = detail::enter(manager, exit);
    try {
        if constexpr (std::is_void_v<R>) {
            body(entered);
            detail::exit_cleanly(exit, manager);
            return;
        } else {
            R result = body(entered);
            detail::exit_cleanly(exit, manager);
            return result;
        }
    } catch (py::error_already_set& e) {
        if (!detail::exit_with_error(exit, manager, e)) throw;
    } catch (...) {
        py::error_already_set e = detail::current_as_python_error();
        if (!detail::exit_with_error(exit, manager, e)) throw e;
    }
    if constexpr (!std::is_void_v<R>) return R{};
}

// ---------------------------------------------------------------------------------------------
// Installing and restoring wrappers on the caller's objects
//
// Every helper replaces callables on the caller's objects through these two calls. `install` records,
// in a patch that it places as `owner.<name>`, whether the owner had a value of its own and what it was;
// the patch calls `replacement` (as a rule a bound method of the helper). The helper keeps its patches
// in its `_patches` list, in install order. `restore` puts back the exact prior state: the owner's own
// value, or no instance attribute at all where it had none (assigning the bound original instead would
// make a reference cycle that keeps the object alive until a garbage-collector pass). If someone has
// wrapped over the patch meanwhile (accelerate's hooks do), their layer stays and the patch becomes a
// pass-through to the prior callable, with one warning, and the helper remembers it
// (`_passthrough_patches`) until it is switched back on or leaves the call path with the layer above.

// Installs `replacement` as `owner.<name>` for `helper` and returns the patch. With `wrapped`, the patch
// carries its metadata (`__name__`, `__qualname__`, `__doc__`, `__module__`, `__wrapped__`) so that
// `inspect.signature` shows the wrapped callable's parameters. Installing again what is installed
// returns the existing patch; a pass-through patch of this helper still in the call path is switched back on
// (see reinstall).
// With `with_prior`, the patch lives only as long as the layer it wraps: when that layer (another
// helper's patch) is restored, this patch is taken out with it and the state before that layer comes
// back, as if nobody had wrapped over it. For wrappers that are never restored themselves but belong
// to the call path they were put on.
py::object install(py::handle helper, py::handle owner, py::handle name, py::handle replacement,
                   py::handle wrapped = py::handle(), bool with_prior = false);
// The patch of `helper` at `owner.<name>` that is still in the call path, switched on, or None. Besides
// an active one, this is a pass-through that a restore left under someone's layer: enabling again
// switches that same patch back on, whatever layer sits above it, with the prior callable it recorded
// (no new layer goes over theirs). `install` calls it first; a helper that reads the current callable
// before installing (to keep it, or its signature) calls it before reading.
py::object reinstall(py::handle helper, py::handle owner, py::handle name);
// Puts the helper's active patches that are no longer in their owners' call paths back in, over what the owners
// hold now. Removing a layer that sat under a patch by assigning what the layer wrapped (accelerate's
// `remove_hook_from_module`, which diffusers' model CPU offload runs at the end of every run, before adding its
// hooks again) takes the patch out of the call path while its helper's other wrappers stay. The patch goes back
// over what is there now, with the patches of our helpers that went out with it in their order, and records it
// as its prior, so a restore leaves the owner with what it holds now; the originals the helper keeps of what it
// wrapped follow. Helpers call it where a run starts, after refusing replaced parts.
void rejoin(py::handle helper);
// Restores `owner.<name>` if `helper` patched it; does nothing otherwise.
void restore(py::handle helper, py::handle owner, py::handle name);
// Restores everything `helper` installed, newest first.
void restore_all(py::handle helper);
// The active patch that `owner.<name>` holds as the owner's own value, or None.
py::object active_patch(py::handle owner, py::handle name);
// The callable that `owner.<name>` answered with before `patch` was installed.
py::object prior_callable(py::handle patch);
// What `owner.<name>` answered with before `helper` patched it (the prior callable of the helper's patch
// there); `owner.<name>` itself where the helper has none. For a watch that passes every call on.
py::object original(py::handle helper, py::handle owner, py::handle name);

// The helper whose method `patch` calls (the `__self__` of its replacement, also through a
// functools.partial), else the replacement itself; None for anything that is not a patch (and for a patch
// released because its helper's anchor went).
py::object patch_helper(py::handle patch);

// A helper's anchor: the object it was made for, declared with `Class::def_anchor` (the class attribute
// `kAnchorAttribute` names the instance attribute). Every patch `install` places for the helper goes with the
// anchor: when it is freed, each patch is taken out of the call path it is in (under someone else's layer it
// passes every call through) and out of the helper's lists. A part that outlives the pipeline (a module
// shared with a sibling pipeline) then runs as it did before the smash, and a deep copy of a part made
// without the anchor carries no live patch (see PatchObject in object.hpp). None when the helper declares
// none, or it is gone.
inline constexpr const char* kAnchorAttribute = "__veltix_anchor__";
py::object anchor_of(py::handle helper);

// ---------------------------------------------------------------------------------------------
// Referring to the caller's objects without keeping them alive
//
// The caller's objects hold a helper (as an attribute, and through the patches that call it), so what
// the helper keeps of them must not hold them in turn: a dropped pipeline is then freed by reference
// counting alone. Helpers declare such attributes with `Class::def_weak_ref` / `def_weak_callable`,
// which store these forms; copies and pickles of a helper refer to the copies of the objects.

// `target` held weakly (a `veltix._native.WeakRef`; calling it gives the target, None once it is gone), or
// `target` itself when its type cannot be weakly referenced.
py::object weak_ref(py::handle target);
// A bound method whose object can be weakly referenced, held with that object weakly (a
// `veltix._native.WeakMethod`, which calls and compares like the bound method); any other callable itself.
py::object weak_callable(py::handle callable);
// The object a `weak_ref` result stands for (None once gone); any other value itself.
py::object strong(py::handle value);

// `__getstate__` for helpers that keep originals of patched callables: the instance dict with its bound
// methods in a form that unpickles correctly (see picklable_state in object.hpp), and the run state that its
// class and bases declare (`Class::def_run_state`, under the class attribute `kRunStateAttribute`) at its
// values outside a run. Added by `Class::def_helper_state()`.
inline constexpr const char* kRunStateAttribute = "__veltix_run_state__";
py::object helper_state(py::handle self);

// A new list with the items of `iterable`. (Beware: pybind11's py::list(obj) does NOT copy a list.)
py::list new_list(py::handle iterable);

// The interpreter's text of an object (its str / repr).
std::string str_of(py::handle obj);
std::string repr_of(py::handle obj);

// For a destructor that puts something back while an exception may be unwinding: runs `put_back` with the
// error being raised set aside, so that it stays the one the caller sees; a failure of `put_back` itself goes
// to `sys.unraisablehook` as "Exception ignored in: <what>" and never escapes.
template <class F>
void put_back_unraisably(const char* what, F&& put_back) noexcept {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        put_back();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable(what);
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, (std::string(what) + " failed").c_str());
        PyErr_WriteUnraisable(nullptr);
    }
    PyErr_Restore(type, value, trace);
}

}  // namespace veltix::native
