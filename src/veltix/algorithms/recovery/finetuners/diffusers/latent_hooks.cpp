// Where the latent travels in a call of a pipeline's denoiser, by keyword or by position, and two small
// callables built on it: one reads the latent out of an intercepted call's (args, kwargs), the other puts
// another tensor in its place. The signature is read once, when a callable is built.
#include <string>

#include "latent_location.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vt = veltix::training;

namespace {

vn::Globals G;

constexpr const char* kNoDenoiser = "No denoiser attribute found in pipeline";
constexpr const char* kUnknownAttribute = "Unknown denoiser attribute: ";

// The `forward` parameter that carries the latent, by the pipeline attribute holding the denoiser.
const char* latent_parameter(const std::string& attribute) {
    if (attribute == "unet") return "sample";
    if (attribute == "transformer") return "hidden_states";
    return nullptr;
}

// The location as given, after the checks the declared parameters do not cover.
vt::Location checked(const vn::Int& arg_idx, py::handle args, py::handle arg_name) {
    vt::require_tuple(args);
    vt::require_name(arg_name);
    return {py::reinterpret_borrow<py::object>(arg_idx.obj), py::reinterpret_borrow<py::object>(arg_name)};
}

py::object extract_latent(vn::Int arg_idx, py::handle args, py::dict kwargs, py::handle arg_name) {
    return vt::extract_latent(checked(arg_idx, args, arg_name), args, kwargs, G[VN_NAME("Tensor")]);
}

py::object replace_latent(vn::Int arg_idx, py::handle latent, py::handle args, py::dict kwargs, py::handle arg_name) {
    return vt::replace_latent(checked(arg_idx, args, arg_name), latent, args, kwargs);
}

py::object expected_arg_name_and_idx(py::handle pipeline) {
    py::tuple found = vn::unpack(vn::call(G[VN_NAME("get_denoiser_attr")], pipeline), 2);
    py::object denoiser = found[0], attribute = found[1];
    if (denoiser.is_none()) vn::raise(PyExc_ValueError, kNoDenoiser);
    const char* name = py::isinstance<py::str>(attribute) ? latent_parameter(attribute.cast<std::string>()) : nullptr;
    if (!name) vn::raise(PyExc_ValueError, kUnknownAttribute + vn::str_of(attribute));

    // peft's wrapper takes *args/**kwargs: the wrapped model's own forward says where the latent is.
    py::object forward = vn::isinstance(denoiser, G[VN_NAME("PeftModel")])
                             ? py::object(denoiser.attr(VN_NAME("model")).attr(VN_NAME("forward")))
                             : py::object(denoiser.attr(VN_NAME("forward")));
    py::object parameters = vn::call(G[VN_NAME("inspect")].attr(VN_NAME("signature")), forward)
                                .attr(VN_NAME("parameters"));
    long long index = -1, position = 0;
    bool declares_self = false;
    for (py::handle parameter : parameters) {
        const std::string parameter_name = py::str(parameter);
        if (index < 0 && parameter_name == name) index = position;
        if (parameter_name == "self") declares_self = true;
        ++position;
    }
    if (index < 0) {
        const std::string message = std::string("Argument '") + name + "' not found in the denoiser's signature";
        G[VN_NAME("velto_logger")].attr(VN_NAME("error"))(message + ".");
        vn::raise(PyExc_ValueError, message);
    }
    // A plain function read off the instance lists its receiver; a bound method does not.
    if (declares_self) --index;
    return py::make_tuple(py::str(name), py::int_(index));
}

// `function` with the location bound: `partial(function, idx, arg_name=name)`.
py::object bind_location(py::handle pipeline, py::handle function) {
    py::tuple location = vn::unpack(vn::call(G[VN_NAME("_get_expected_arg_name_and_idx")], pipeline), 2);
    return vn::call_kw(G[VN_NAME("partial")], {function, location[1]}, {{VN_NAME("arg_name"), location[0]}});
}

}  // namespace

PYBIND11_MODULE(latent_hooks, m) {
    vn::Module mod(m, G);
    mod.import("torch", "Tensor");
    mod.import_module("inspect", "inspect");
    mod.import("functools", "partial");
    mod.import("peft", "PeftModel");
    mod.import("veltix.algorithms.recovery.finetuners.diffusers.utils", "get_denoiser_attr");
    mod.import("velto.logging.logger", "velto_logger");

    mod.def("get_latent_extractor_fn", {"pipeline"},
            [](py::handle pipeline) { return bind_location(pipeline, G[VN_NAME("_extract_latent")]); },
            "A callable `(args, kwargs) -> latent` for calls of the pipeline's denoiser.");
    mod.def("get_latent_replacement_fn", {"pipeline"},
            [](py::handle pipeline) { return bind_location(pipeline, G[VN_NAME("_replace_latent")]); },
            "A callable `(latent, args, kwargs) -> (args, kwargs)` that puts `latent` in place of the latent "
            "argument of a call of the pipeline's denoiser.");
    mod.def("_get_expected_arg_name_and_idx", {"pipeline"}, expected_arg_name_and_idx,
            "(name, position) of the latent parameter of the pipeline denoiser's `forward`.");
    mod.def("_extract_latent", {"arg_idx", "args", "kwargs", vn::opt("arg_name", py::none())}, extract_latent,
            "The latent of a denoiser call: `kwargs[arg_name]` when given so, else `args[arg_idx]`.");
    mod.def("_replace_latent", {"arg_idx", "latent", "args", "kwargs", vn::opt("arg_name", py::none())},
            replace_latent,
            "(args, kwargs) with `latent` in place of the call's latent: under `arg_name` in `kwargs` (changed in "
            "place) when given so, else at `arg_idx` in a new positional tuple.");
}
