// Upscaling, the algorithm "realesrgan_upscale": a diffusers image pipeline returns its images four times
// larger. The apply builds a Real-ESRGAN upsampler around a 4x RRDB network with the x4plus weights,
// fetched into a temporary directory and checked against their SHA-256 before they are loaded, and
// attaches a `UpscaleHelper` that wraps the pipeline's `__call__`.
//
// Calls made as `pipe(...)`. Python looks `__call__` up on the class, so such a call does not pass through
// the wrapper on the instance. The helper also watches, on the instances, the methods by which a pipeline
// makes its PIL images: its image processor's `postprocess` (asked for "pil") and its own `numpy_to_pil`,
// and upscales what they return; their calls inside the safety checker (its input) and inside the wrapped
// call entry (which upscales the output itself) are left alone. Output of another kind passes unchanged.
#include "veltix/algorithm_class.hpp"
#include "veltix/helper_stack.hpp"
#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace va = veltix::algorithm;

namespace {

vn::Globals G;

constexpr const char* kEnhancerDoc =
    "Upscale the images a diffusion pipeline generates four times with Real-ESRGAN.\n\n"
    "Each output image is replaced by its upscaled version after the pipeline has run.";
constexpr const char* kHelperDoc =
    "Wraps a pipeline's `__call__` so that every output image is replaced by its upscaled version.";
// Where the weights come from and what they must hash to; read at every apply.
constexpr const char* kWeightsUrl = "https://github.com/xinntao/Real-ESRGAN/releases/download/v0.1.0/RealESRGAN_x4plus.pth";
constexpr const char* kWeightsSha256 = "4fa0d38905f75ac06eb49a7951b426670021be3018265fd191d2125df9d682f1";
constexpr const char* kShimName = "torchvision.transforms.functional_tensor";
constexpr long long kHashChunk = 1 << 20;
constexpr const char* kMissingExtra =
    "Upscaling (realesrgan_upscale) needs the libraries of the `upscale` extra (Real-ESRGAN, BasicSR and "
    "torchvision), pinned in veltix's pyproject.toml. veltix is not published on a package index, so install "
    "them into the Python that runs veltix (in a veltix checkout: .venv/bin/python): python -m pip install "
    "--no-build-isolation realesrgan==0.3.0 basicsr==1.4.2 torchvision==0.28.0. Its torchvision is the CUDA "
    "build paired with torch, so the extra is for CUDA machines. The import failed with: ";
constexpr const char* kNotPilHead =
    "The upscaler (realesrgan_upscale) upscales the PIL images of the pipeline's output, but this call asks for "
    "output_type=";
constexpr const char* kNotPilTail =
    ". Call the pipeline with output_type=\"pil\" (the default), or switch upscaling off for such calls with "
    "pipe.upscale_helper.disable().";
constexpr const char* kNoOutputObjectHead =
    "The upscaler (realesrgan_upscale) upscales the PIL images of the pipeline's output object, but this call "
    "asks for return_dict=";
constexpr const char* kNoOutputObjectTail =
    " (a plain tuple). Call the pipeline with return_dict=True (the default), or switch upscaling off for such "
    "calls with pipe.upscale_helper.disable().";

// `from <module> import <name>`, at call time.
py::object from_import(const char* module, const char* name) {
    return py::getattr(vn::call(G[VN_NAME("import_module")], py::str(module)), name);
}

// A library of the `upscale` extra that cannot be imported: the error names the extra to install, with
// the import's own error as its cause (and of the same kind).
[[noreturn]] void missing_extra(py::error_already_set& error) {
    PyObject* kind = error.matches(PyExc_ModuleNotFoundError) ? PyExc_ModuleNotFoundError : PyExc_ImportError;
    py::raise_from(error, kind, (kMissingExtra + vn::str_of(error.value())).c_str());
    throw py::error_already_set();
}

py::dict import_packages(py::handle) {
    py::object rrdbnet, load_file_from_url, upsampler;
    try {
        // The libraries import this module, which newer torchvision no longer has: a stand-in carrying the
        // one function they use is registered first, on every call.
        py::object rgb_to_grayscale = from_import("torchvision.transforms.functional", "rgb_to_grayscale");
        py::object shim = vn::call(G[VN_NAME("ModuleType")], py::str(kShimName));
        vn::set(shim, VN_NAME("rgb_to_grayscale"), rgb_to_grayscale);
        vn::setitem(G[VN_NAME("sys")].attr(VN_NAME("modules")), py::str(kShimName), shim);

        rrdbnet = from_import("basicsr.archs.rrdbnet_arch", "RRDBNet");
        load_file_from_url = from_import("basicsr.utils.download_util", "load_file_from_url");
        upsampler = from_import("realesrgan", "RealESRGANer");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        missing_extra(error);
    }
    py::dict out;
    out[VN_NAME("RealESRGANer")] = upsampler;
    out[VN_NAME("RRDBNet")] = rrdbnet;
    out[VN_NAME("load_file_from_url")] = load_file_from_url;
    return out;
}

// Downloaded weights are loaded only when they are the published file.
void check_weights(py::handle path) {
    py::object digest = vn::call(G[VN_NAME("hashlib")].attr(VN_NAME("sha256")));
    vn::with(vn::call(G[VN_NAME("open")], path, py::str("rb")), [&](py::object file) {
        for (;;) {
            py::object chunk = vn::call_method(file, VN_NAME("read"), py::int_(kHashChunk));
            if (vn::length(chunk) == 0) break;
            vn::call_method(digest, VN_NAME("update"), chunk);
        }
    });
    const std::string got = vn::str_of(vn::call_method(digest, VN_NAME("hexdigest")));
    const std::string expected = vn::str_of(vn::call_method(G[VN_NAME("WEIGHTS_SHA256")], VN_NAME("lower")));
    if (got != expected)
        vn::raise(PyExc_ValueError, "The upscaler weights downloaded from " + vn::str_of(G[VN_NAME("WEIGHTS_URL")]) +
                                        " do not have the expected SHA-256 " + expected + " (got " + got +
                                        "); they were not loaded.");
}

// The watched methods: (owner attribute of the pipeline or empty for the pipeline itself, method, the
// helper's replacement). The safety checker's own image conversion is its input, not the output.
struct Watched {
    const char* holder;
    const char* name;
    const char* replacement;
};
constexpr Watched kWatched[] = {
    {"image_processor", "postprocess", "_wrapped_postprocess"},
    {nullptr, "numpy_to_pil", "_wrapped_numpy_to_pil"},
    {nullptr, "run_safety_checker", "_wrapped_run_safety_checker"},
};

// The object holding watched method `w` (the pipeline, or its image processor), or empty without one.
py::object watched_owner(py::handle pipe, const Watched& w) {
    if (!w.holder) return py::reinterpret_borrow<py::object>(pipe);
    if (!vn::hasattr(pipe, py::str(w.holder))) return py::object();
    py::object holder = pipe.attr(w.holder);
    return holder.is_none() ? py::object() : holder;
}

py::object apply(py::handle self, py::handle model, py::handle smash_config) {
    // Refused before anything is imported or downloaded.
    py::object image_processor = watched_owner(model, kWatched[0]);
    va::refuse_stacking(model, "upscale_helper",
                        {{model, "__call__", "call entry"},
                         {image_processor, "postprocess", "image post-processing"},
                         {model, "numpy_to_pil", "image conversion"},
                         {model, "run_safety_checker", "safety checker"}});
    py::object packages = vn::call_method(self, VN_NAME("import_algorithm_packages"));
    py::object network = vn::call_kw(vn::getitem(packages, VN_NAME("RRDBNet")), {},
                                     {{VN_NAME("num_in_ch"), py::int_(3)},
                                      {VN_NAME("num_out_ch"), py::int_(3)},
                                      {VN_NAME("num_feat"), py::int_(64)},
                                      {VN_NAME("num_block"), py::int_(23)},
                                      {VN_NAME("num_grow_ch"), py::int_(32)},
                                      {VN_NAME("scale"), py::int_(4)}});
    py::object netscale = vn::getitem(smash_config, py::str("netscale"));
    py::object prefix = py::str(vn::getitem(smash_config, py::str("cache_dir")));
    py::object directory = vn::call_kw(G[VN_NAME("TemporaryDirectory")], {}, {{VN_NAME("prefix"), prefix}});
    vn::with(directory, [&](py::object path) {
        py::object model_path = vn::call_kw(vn::getitem(packages, VN_NAME("load_file_from_url")), {G[VN_NAME("WEIGHTS_URL")]},
                                            {{VN_NAME("model_dir"), path}, {VN_NAME("progress"), py::bool_(true)}});
        check_weights(model_path);
        py::object tile = vn::getitem(smash_config, py::str("tile"));
        py::object tile_pad = vn::getitem(smash_config, py::str("tile_pad"));
        py::object pre_pad = vn::getitem(smash_config, py::str("pre_pad"));
        const bool fp32 = vn::truthy(vn::getitem(smash_config, py::str("fp32")));
        py::object upsampler = vn::call_kw(vn::getitem(packages, VN_NAME("RealESRGANer")), {},
                                           {{VN_NAME("scale"), netscale},
                                            {VN_NAME("model_path"), model_path},
                                            {VN_NAME("model"), network},
                                            {VN_NAME("tile"), tile},
                                            {VN_NAME("tile_pad"), tile_pad},
                                            {VN_NAME("pre_pad"), pre_pad},
                                            {VN_NAME("half"), py::bool_(!fp32)},
                                            {VN_NAME("gpu_id"), py::int_(0)}});
        va::attach_enabled(model, VN_NAME("upscale_helper"), vn::call(G[VN_NAME("UpscaleHelper")], model, upsampler));
    });
    return py::reinterpret_borrow<py::object>(model);
}

// The value the call gives the pipeline's parameter `name`: its own (by keyword or by position), else the
// declared default; empty when the entry declares no such parameter and the call passes none.
py::object requested(py::handle arguments, vn::Kwargs kwargs, py::handle name) {
    if (py::handle given = kwargs.get(name)) return py::reinterpret_borrow<py::object>(given);
    if (arguments.is_none()) return py::object();
    return vn::dict_get(arguments, name);
}

// The upscaler replaces PIL images in the pipeline's output object; a call that asks for arrays, tensors,
// latents or a plain tuple is refused before the pipeline runs (it would fail only afterwards).
void refuse_other_outputs(py::handle pipe_call, vn::Varargs args, vn::Kwargs kwargs) {
    py::object arguments = py::none();
    try {
        py::object bound = vn::call_with(vn::call(G[VN_NAME("signature")], pipe_call).attr(VN_NAME("bind_partial")),
                                         args.tuple(), kwargs.dict());
        vn::call_method(bound, VN_NAME("apply_defaults"));
        arguments = bound.attr(VN_NAME("arguments"));
    } catch (py::error_already_set& error) {
        // No signature to read, or arguments that do not bind: the pipeline reports its own error.
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
    }
    py::object output_type = requested(arguments, kwargs, VN_NAME("output_type"));
    if (output_type && !(py::isinstance<py::str>(output_type) && vn::str_of(output_type) == "pil"))
        vn::raise(PyExc_TypeError, kNotPilHead + vn::repr_of(output_type) + kNotPilTail);
    py::object return_dict = requested(arguments, kwargs, VN_NAME("return_dict"));
    if (return_dict && !vn::truthy(return_dict))
        vn::raise(PyExc_TypeError, kNoOutputObjectHead + vn::repr_of(return_dict) + kNoOutputObjectTail);
}

// Every image of `images` upscaled, in a new list.
py::list upscaled(py::handle self, py::handle images) {
    py::object upsampler = self.attr(VN_NAME("upsampler"));
    py::list out;
    for (py::handle image : images) {
        vn::unpack(image.attr(VN_NAME("size")), 2);  // an image, not an array or a tensor
        py::object array = vn::call(G[VN_NAME("np")].attr(VN_NAME("array")), image);
        py::object enhanced = vn::getitem(vn::call_method(upsampler, VN_NAME("enhance"), array), 0LL);
        out.append(vn::call(G[VN_NAME("Image")].attr(VN_NAME("fromarray")), enhanced));
    }
    return out;
}

py::object wrapped_pipe_call(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    py::object pipe_call = self.attr(VN_NAME("original_pipe_call"));
    refuse_other_outputs(pipe_call, args, kwargs);
    py::object output = va::call_flagged(self, VN_ATTR("_in_pipe_call"), pipe_call, args.tuple(), kwargs.dict());
    vn::set(output, VN_NAME("images"), upscaled(self, output.attr(VN_NAME("images"))));
    return output;
}

void watch_all(py::handle self, py::handle pipe) {
    for (const Watched& w : kWatched) {
        py::object owner = watched_owner(pipe, w);
        if (!owner || !vn::hasattr(owner, py::str(w.name))) continue;
        if (!vn::reinstall(self, owner, py::str(w.name)).is_none()) continue;
        vn::install(self, owner, py::str(w.name), vn::bound(self, py::str(w.replacement)), owner.attr(w.name));
    }
}

// The image processor's `postprocess`: the PIL images it makes for a call made as `pipe(...)` come back
// upscaled; other output types pass unchanged.
py::object wrapped_postprocess(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    // The image processor the watch was installed on (the pipeline's own may have been replaced since).
    py::object holder = py::none();
    for (py::handle patch : py::getattr(self, VN_NAME("_patches"), py::list()))
        if (vn::str_of(patch.attr(VN_NAME("name"))) == "postprocess") holder = patch.attr(VN_NAME("owner"));
    py::object original = vn::original(self, holder, VN_NAME("postprocess"));
    py::object result = vn::call_with(original, {}, args, kwargs);
    if (vn::truthy(vn::get(self, VN_ATTR("_in_pipe_call")))) return result;
    py::object output_type;
    if (py::handle given = kwargs.get(VN_NAME("output_type"))) {
        output_type = py::reinterpret_borrow<py::object>(given);
    } else {
        try {
            py::object bound = vn::call_with(vn::call(G[VN_NAME("signature")], original).attr(VN_NAME("bind")),
                                             args.tuple(), kwargs.dict());
            vn::call_method(bound, VN_NAME("apply_defaults"));
            output_type = vn::dict_get(bound.attr(VN_NAME("arguments")), VN_NAME("output_type"));
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
        }
    }
    if (!output_type || !py::isinstance<py::str>(output_type) || vn::str_of(output_type) != "pil") return result;
    return upscaled(self, result);
}

// The pipeline's own `numpy_to_pil` (pipelines without an image processor): its images come back upscaled.
py::object wrapped_numpy_to_pil(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    py::object original = vn::original(self, self.attr(VN_NAME("model")), VN_NAME("numpy_to_pil"));
    py::object result = vn::call_with(original, {}, args, kwargs);
    if (vn::truthy(vn::get(self, VN_ATTR("_in_pipe_call")))) return result;
    return upscaled(self, result);
}

py::object wrapped_run_safety_checker(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    py::object original = vn::original(self, self.attr(VN_NAME("model")), VN_NAME("run_safety_checker"));
    return va::call_flagged(self, VN_ATTR("_in_pipe_call"), original, args.tuple(), kwargs.dict());
}

py::list hyperparameters(py::handle) {
    const std::pair<const char*, py::object> constants[] = {
        {"outscale", py::int_(4)},      {"tile", py::int_(0)},         {"tile_pad", py::int_(10)},
        {"pre_pad", py::int_(0)},       {"face_enhance", py::bool_(false)}, {"fp32", py::bool_(false)},
        {"netscale", py::int_(4)},
    };
    py::list out;
    for (const auto& [name, value] : constants)
        out.append(va::hyperparameter(G, "Constant", name, {{VN_NAME("value"), value}}, nullptr));
    return out;
}

}  // namespace

PYBIND11_MODULE(upscale, m) {
    vn::Module mod(m, G);
    py::object base = mod.import("veltix.algorithms.enhancers", "VeltoEnhancer");
    mod.import("velto.config.smash_config", "SmashConfigPrefixWrapper");
    mod.import("velto.engine.model_checks", "is_diffusers_pipeline");
    mod.import("ConfigSpace", "Constant");
    mod.import_module("numpy", "np");
    mod.import("PIL", "Image");
    mod.import("tempfile", "TemporaryDirectory");
    mod.import("types", "ModuleType");
    mod.import("importlib", "import_module");
    mod.import("inspect", "signature");
    mod.import("builtins", "open");
    mod.import_module("hashlib", "hashlib");
    mod.import_module("sys", "sys");
    mod.attr("WEIGHTS_URL", py::str(kWeightsUrl));
    mod.attr("WEIGHTS_SHA256", py::str(kWeightsSha256));

    vn::Class(mod, "UpscaleHelper", py::tuple(), kHelperDoc)
        .def("__init__", {"self", "model", "upsampler"},
             [](py::handle self, py::handle model, py::handle upsampler) {
                 vn::set(self, VN_NAME("model"), model);
                 vn::set(self, VN_NAME("upsampler"), upsampler);
                 vn::set(self, VN_NAME("original_pipe_call"), model.attr(VN_NAME("__call__")));
                 vn::set_bool(self, VN_ATTR("_in_pipe_call"), false);
             })
        .def("enable", {"self"},
             [](py::handle self) {
                 py::object model = self.attr(VN_NAME("model"));
                 vn::install(self, model, VN_NAME("__call__"), vn::bound(self, VN_NAME("_wrapped_pipe_call")));
                 watch_all(self, model);
             },
             "Upscale the images of every pipeline call, also of calls made as `pipe(...)` (through the "
             "methods that make the pipeline's PIL images); enabling again changes nothing.")
        .def("disable", {"self"}, [](py::handle self) { vn::restore_all(self); },
             "Put back the pipeline's `__call__` and the watched methods as they were before `enable()`.")
        .def("_wrapped_pipe_call", {"self", vn::varargs(), vn::varkw()}, wrapped_pipe_call)
        .def("_wrapped_postprocess", {"self", vn::varargs(), vn::varkw()}, wrapped_postprocess,
             "The image processor's `postprocess`, upscaling the PIL images of a call made as `pipe(...)`.")
        .def("_wrapped_numpy_to_pil", {"self", vn::varargs(), vn::varkw()}, wrapped_numpy_to_pil,
             "The pipeline's `numpy_to_pil`, upscaling the images of a call made as `pipe(...)`.")
        .def("_wrapped_run_safety_checker", {"self", vn::varargs(), vn::varkw()}, wrapped_run_safety_checker,
             "The pipeline's safety checker, whose image conversion is left alone.")
        .def_anchor("model", "The pipeline (held weakly: it holds the helper; the helper's wrappers go with it).")
        .def_weak_callable("original_pipe_call", "The pipeline's call entry as it was when the helper was built.")
        .def_helper_state()
        .def_run_state({{"_in_pipe_call", py::bool_(false)}})
        .finish();

    va::algorithm_class(mod, base, "RealESRGANEnhancer", kEnhancerDoc,
                        {.algorithm_name = "realesrgan_upscale",
                         .references = {{"Paper", "https://arxiv.org/abs/2107.10833"},
                                        {"GitHub", "https://github.com/xinntao/Real-ESRGAN"}},
                         .runs_on = {"cpu", "cuda", "accelerate"},
                         .compatible = {{"cacher",
                                         {"auto", "taylor_auto", "block_caching", "periodic", "deepcache", "taylor",
                                          "fora", "adaptive"}},
                                        {"distiller", {"hyper"}},
                                        {"compiler", {"torch_compile", "stable_fast"}},
                                        {"quantizer", {"hqq_diffusers", "diffusers_int8", "torchao", "fp8"}},
                                        {"factorizer", {"qkv_diffusers"}}}})
        .def("get_hyperparameters", {"self"}, hyperparameters)
        .def("model_check_fn", {"self", "model"},
             [](py::handle, py::handle model) {
                 return vn::call_kw(G[VN_NAME("is_diffusers_pipeline")], {model},
                                    {{VN_NAME("include_video"), py::bool_(false)}});
             })
        .def("import_algorithm_packages", {"self"}, import_packages)
        .def("_apply", {"self", "model", "smash_config"}, apply)
        .finish();
}
