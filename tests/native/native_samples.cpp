// Sample native functions and classes for the toolkit's own tests and its call-overhead benchmark.
#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

vn::Globals G;

py::object kwargs_or_empty(vn::Kwargs kw) { return kw.dict(); }

}  // namespace

PYBIND11_MODULE(native_samples, m) {
    vn::Module mod(m, G);
    py::object abc = mod.import("abc", "ABC");
    mod.import("xml", "dom");  // a submodule its package does not import itself

    // The checked arithmetic on C++ values, to compare with the interpreter's own.
    mod.def("floordiv", {"a", "b"}, [](long long a, long long b) { return vn::floordiv(a, b); });
    mod.def("mod", {"a", "b"}, [](long long a, long long b) { return vn::mod(a, b); });
    mod.def("exact_int", {"x"}, [](double x) -> py::object { return vn::exact_int(x); });
    mod.def("sat_int", {"x"}, [](double x) { return vn::sat_int(x); });

    // Every kind of parameter; returns what was bound.
    mod.def("bind_all", {"a", vn::opt("b", 2), vn::varargs(), vn::kwonly("c"), vn::kwonly("d", 4), vn::varkw()},
            [](py::handle a, py::handle b, vn::Varargs args, py::handle c, py::handle d, vn::Kwargs kw) {
                return py::make_tuple(a, b, args.tuple(), c, d, kwargs_or_empty(kw));
            });
    // Passing a call's own *args and **kwargs on, with keywords partly bound to declared parameters.
    mod.def("pass_on", {"target", vn::opt("x", py::none()), vn::varargs(), vn::varkw()},
            [](py::handle target, py::handle, vn::Varargs args, vn::Kwargs kw) {
                return vn::call_with(target, {py::str("lead")}, args, kw);
            });
    mod.def("pass_on_method", {"obj", "name", vn::varargs(), vn::varkw()},
            [](py::handle obj, py::handle name, vn::Varargs args, vn::Kwargs kw) {
                return vn::call_method_with(obj, name, {}, args, kw);
            });
    // What a body reads of its **kwargs without building the dict, then the dict (made once).
    mod.def("read_keyword", {"key", vn::varkw()}, [](py::handle key, vn::Kwargs kw) {
        py::handle value = kw.get(key);
        const bool empty = kw.empty();
        py::dict d = kw.dict();
        return py::make_tuple(value ? value : py::none(), kw.contains(key), empty, d, d.is(kw.dict()));
    });
    // Instance state through one use site each, as hot paths read and write it.
    mod.def("read_state", {"obj"}, [](py::handle obj) { return vn::get(obj, VN_ATTR("value")); });
    mod.def("write_state", {"obj", "value"},
            [](py::handle obj, py::handle value) { vn::set(obj, VN_ATTR("value"), value); });
    mod.def("positional", {"x", vn::opt("y", py::none())},
            [](py::handle x, py::handle y) { return py::make_tuple(x, y); });
    mod.def("no_args", {}, []() { return 1LL; });

    // Declared types.
    mod.def("typed", {"n", "f", "s", vn::opt("maybe", py::none())},
            [](long long n, double f, std::string s, std::optional<long long> maybe) {
                return py::make_tuple(n, f, s, maybe ? py::object(py::int_(*maybe)) : py::object(py::none()));
            });
    mod.def("int_result", {"value"},
            [](py::handle value) { return py::reinterpret_borrow<py::object>(vn::check_int_result(value, "int_result")); });
    mod.def("deprecated", {}, []() { vn::warn(PyExc_DeprecationWarning, "sample is deprecated", 2); });
    mod.def("call_global", {}, []() { return vn::call(G[VN_NAME("target")]); });
    mod.attr("target", py::cpp_function([]() { return 1; }));
    mod.def("wrap", {"target", "wrapped"}, [](py::handle t, py::handle w) { return vn::wrap(t, w); });
    mod.def("raise_bare", {}, []() { vn::raise_bare(PyExc_NotImplementedError); });

    // Ints of any size: the saturated value and whether it fits, and the int itself back.
    mod.def("int_parts", {"n"}, [](vn::Int n) { return py::make_tuple(n.value, n.fits, n.obj); });
    mod.def("saturating", {"a", "b"}, [](long long a, long long b) {
        return py::make_tuple(vn::sat_add(a, b), vn::sat_sub(a, b), vn::sat_mul(a, b));
    });
    mod.def("attribute_int", {"obj", "name"},
            [](py::handle obj, std::string name) { return vn::get_int(obj, py::str(name)); });

    // `with`: the body calls `body(entered)`; `cpp_error` throws a C++ exception inside the block.
    mod.def("run_with", {"manager", "body"}, [](py::handle manager, py::handle body) {
        return vn::with(manager, [&](py::object entered) { return vn::call(body, entered); });
    });
    mod.def("cpp_error_with", {"manager"}, [](py::handle manager) {
        vn::with(manager, [](py::object) { throw std::runtime_error("from C++"); });
        return true;  // reached only when the manager suppressed the error
    });

    // The install/restore primitive, as helpers call it.
    mod.def("install",
            {"helper", "owner", "name", "replacement", vn::opt("wrapped", py::none()), vn::opt("with_prior", false)},
            [](py::handle helper, py::handle owner, std::string name, py::handle replacement, py::handle wrapped,
               bool with_prior) {
                return vn::install(helper, owner, py::str(name), replacement,
                                   wrapped.is_none() ? py::handle() : wrapped, with_prior);
            });
    mod.def("restore", {"helper", "owner", "name"},
            [](py::handle helper, py::handle owner, std::string name) { vn::restore(helper, owner, py::str(name)); });
    mod.def("restore_all", {"helper"}, [](py::handle helper) { vn::restore_all(helper); });
    mod.def("rejoin", {"helper"}, [](py::handle helper) { vn::rejoin(helper); });
    mod.def("active_patch", {"owner", "name"},
            [](py::handle owner, std::string name) { return vn::active_patch(owner, py::str(name)); });

    vn::Class(mod, "Base", py::make_tuple(abc), "An abstract sample.")
        .def("__init__", {"self", vn::opt("value", 1)},
             [](py::handle self, long long value) { self.attr("value") = py::int_(value); })
        .def_abstract("run", {"self", "step", vn::varkw()}, [](py::handle, long long, vn::Kwargs) {})
        .def("go", {"self", "step"}, [](py::handle self, long long step) {
            return vn::call_method(self, VN_NAME("run"), py::int_(step));
        })
        .def_property("double", [](py::handle self) { return 2 * self.attr("value").cast<long long>(); })
        .def_staticmethod("twice", {"x"}, [](py::handle x) { return 2 * x.cast<long long>(); })
        .def_classmethod("name", {"cls"}, [](py::handle cls) { return py::object(cls.attr("__name__")); })
        .attr("LIMIT", py::int_(4))
        .finish();

    // The benchmark's method: a no-op with the shape of a schedule hook.
    vn::Class(mod, "Hook")
        .def("__init__", {"self"}, [](py::handle) {})
        .def("noop", {"self", "step", vn::opt("latent", py::none()), vn::varkw()},
             [](py::handle, long long, py::handle, vn::Kwargs) {})
        .def("forward_to", {"self", vn::varargs(), vn::varkw()},
             [](py::handle self, vn::Varargs args, vn::Kwargs kw) {
                 return vn::call_with(self.attr("target"), args.tuple(), kw.dict());
             })
        .finish();

    // A helper in the house style: wraps `owner.<name>`, keeps the original it found, counts calls.
    vn::Class(mod, "CountingHelper")
        .def("__init__", {"self", "owner", "name"},
             [](py::handle self, py::handle owner, std::string name) {
                 vn::set(self, VN_NAME("owner"), owner);
                 vn::set(self, VN_NAME("name"), py::str(name));
                 vn::set(self, VN_NAME("original"), owner.attr(name.c_str()));
                 vn::set(self, VN_NAME("calls"), 0LL);
             })
        .def("enable", {"self"},
             [](py::handle self) {
                 vn::install(self, self.attr("owner"), self.attr("name"), vn::bound(self, VN_NAME("_wrapped")));
             })
        .def("disable", {"self"}, [](py::handle self) { vn::restore_all(self); })
        .def("_wrapped", {"self", vn::varargs(), vn::varkw()},
             [](py::handle self, vn::Varargs args, vn::Kwargs kw) {
                 vn::set(self, VN_NAME("calls"), vn::get_int(self, VN_NAME("calls")) + 1);
                 return vn::call_with(self.attr("original"), args.tuple(), kw.ptr());
             })
        .def_weak_ref("owner")
        .def_weak_callable("original")
        .def_helper_state()
        .finish();

    // A helper made for a pipeline (its anchor) that wraps `part.<name>`, a part the pipeline shares: its
    // patch goes with the pipeline. The body reads its own state after the wrapped call returns, so a helper
    // freed during that call is seen.
    vn::Class(mod, "AnchoredHelper")
        .def("__init__", {"self", "pipe", "part", "name"},
             [](py::handle self, py::handle pipe, py::handle part, std::string name) {
                 vn::set(self, VN_NAME("pipe"), pipe);
                 vn::set(self, VN_NAME("part"), part);
                 vn::set(self, VN_NAME("name"), py::str(name));
                 vn::set(self, VN_NAME("calls"), 0LL);
             })
        .def("enable", {"self"},
             [](py::handle self) {
                 vn::install(self, self.attr("part"), self.attr("name"), vn::bound(self, VN_NAME("_wrapped")));
             })
        .def("disable", {"self"}, [](py::handle self) { vn::restore_all(self); })
        .def("_wrapped", {"self", vn::varargs(), vn::varkw()},
             [](py::handle self, vn::Varargs args, vn::Kwargs kw) {
                 py::object original = vn::original(self, self.attr("part"), self.attr("name"));
                 py::object result = vn::call_with(original, args.tuple(), kw.ptr());
                 vn::set(self, VN_NAME("calls"), vn::get_int(self, VN_NAME("calls")) + 1);
                 return py::make_tuple(py::str("wrapped"), result, self.attr("calls"));
             })
        .def_anchor("pipe")
        .def_weak_ref("part")
        .finish();
}
