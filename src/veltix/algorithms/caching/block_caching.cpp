// Block caching for FLUX pipelines: `FluxStepDriver` stores the outputs of every transformer block
// on compute steps and hands them back on reuse steps; `BlockCachingCacher`, the deprecated caching
// algorithm "block_caching", attaches one to the pipeline as `flux_step_driver`.
#include <string>

#include "cacher_shape.hpp"
#include "veltix/helper_stack.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vc = veltix::caching;
namespace va = veltix::algorithm;

namespace {

vn::Globals G;

constexpr const char* kDriverDoc =
    "Caches the outputs of a FLUX transformer's double- and single-stream blocks: on a compute step every block "
    "runs and its output is stored under its position, on a reuse step every block returns its stored output.";
constexpr const char* kCacherDoc =
    "Implement caching for Flux models.\n\n"
    "Flux caching works similarly to periodic caching, but stores outputs of the transformer blocks instead of the "
    "output of the whole backbone.";
constexpr const char* kDeprecated =
    "`block_caching` is deprecated and will be removed in future versions.Please use the `periodic` cacher "
    "instead.";
constexpr const char* kNothingToSet = "Either cache_interval or start_step must be provided.";
constexpr const char* kIntervalTooSmall = "cache_interval must be at least 1.";
constexpr const char* kStartNegative = "start_step must be non-negative.";
constexpr const char* kTwoCallsPerStep =
    "Block caching supports one transformer call per denoising step, but this pipeline called the transformer "
    "twice within one scheduler step (true classifier-free guidance with a negative prompt). Run it without "
    "`true_cfg_scale` or negative prompt, or use the `periodic` cacher, which caches each call separately.";
constexpr const char* kNoBlocksHead = "Block caching needs the FLUX transformer's `transformer_blocks` and "
                                      "`single_transformer_blocks`, but the pipeline's transformer (a ";
constexpr const char* kNoBlocksTail =
    ") has no such blocks. Apply block caching to a pipeline holding an unwrapped FluxTransformer2DModel, or use "
    "the `periodic` cacher.";

constexpr long long kDefaultSteps = 50;

py::object build_schedule(py::handle self, long long num_steps) {
    return vn::call(self.attr(VN_NAME("scheduler")), py::int_(num_steps));
}

void clear_stores(py::handle self) {
    vn::call_method(self.attr(VN_NAME("cache_transformer")), VN_NAME("clear"));
    vn::call_method(self.attr(VN_NAME("cache_single")), VN_NAME("clear"));
}

// The scheduler's step index: it moves on once per denoising step, so two transformer calls that see
// the same index belong to one step. None when the scheduler keeps no index (nothing is checked then).
py::object step_marker(py::handle pipe) {
    py::object scheduler = pipe.attr(VN_NAME("scheduler"));
    if (!vn::hasattr(scheduler, VN_NAME("step_index"))) return py::object();
    return scheduler.attr(VN_NAME("step_index"));
}

// The block stores hold one output per block, so two transformer calls per step (true CFG) would serve
// the second call the first call's blocks. The first two calls of each run are compared by the
// scheduler's step index; a second call within the first step is refused before it runs.
void refuse_two_calls_per_step(py::handle self, py::handle pipe, long long position) {
    if (position > 1) return;
    py::object marker = step_marker(pipe);
    if (!marker) return;
    if (position == 0) {
        vn::set(self, VN_NAME("run_first_step_index"), marker);
        vn::set_bool(self, VN_NAME("run_checked"), false);
        return;
    }
    if (vn::truthy(self.attr(VN_NAME("run_checked")))) return;
    vn::set_bool(self, VN_NAME("run_checked"), true);
    if (vn::compare(marker, self.attr(VN_NAME("run_first_step_index")), Py_EQ))
        vn::raise(PyExc_ValueError, kTwoCallsPerStep);
}

py::object transformer_call(py::handle self, py::handle pipe_ref, vn::Varargs args, vn::Kwargs kwargs) {
    py::object pipe = vn::strong(pipe_ref);
    py::object timesteps = pipe.attr(VN_NAME("scheduler")).attr(VN_NAME("timesteps"));
    const long long n = vn::length(timesteps);
    // Setting the scheduler's timesteps makes a new object: a new run starts at position 0 with empty
    // stores, also after a run that stopped with an error.
    if (!py::object(self.attr(VN_NAME("run_timesteps"))).is(timesteps)) {
        vn::set(self, VN_NAME("run_timesteps"), timesteps);
        vn::set(self, VN_NAME("cur_timestep"), 0LL);
        clear_stores(self);
    }
    if (vn::get_int(self, VN_NAME("num_steps")) != n) {
        vn::set(self, VN_NAME("num_steps"), n);
        vn::set(self, VN_NAME("cur_timestep"), 0LL);
    }
    if (vn::length(self.attr(VN_NAME("schedule"))) != n) vn::set(self, VN_NAME("schedule"), build_schedule(self, n));
    long long position = vn::get_int(self, VN_NAME("cur_timestep"));
    if (position >= n) {
        position = 0;
        vn::set(self, VN_NAME("cur_timestep"), 0LL);
    }
    refuse_two_calls_per_step(self, pipe, position);
    py::object result = vn::call_with(self.attr(VN_NAME("original_transformer_forward")), args.tuple(), kwargs.ptr());
    vn::set(self, VN_NAME("cur_timestep"), vn::sat_add(vn::get_int(self, VN_NAME("cur_timestep")), 1));
    return result;
}

// A block call: compute (run the kept callable, store its output) or reuse (return the stored output).
// A reuse step with nothing stored for the block runs the block instead of handing None on.
py::object block_call(py::handle self, py::handle layer_idx, vn::Varargs args, vn::Kwargs kwargs,
                      py::handle originals, py::handle store) {
    const bool compute = vn::truthy(vn::getitem(self.attr(VN_NAME("schedule")), self.attr(VN_NAME("cur_timestep"))));
    py::object cache = self.attr(store);
    if (!compute) {
        py::object stored = vn::dict_get(cache, layer_idx);
        if (stored) return stored;
    }
    py::object result = vn::call_with(vn::getitem(self.attr(originals), layer_idx), args.tuple(), kwargs.ptr());
    vn::setitem(cache, layer_idx, result);
    return result;
}

void install_block_wrapper(py::handle self, py::handle block, long long layer_idx, py::handle originals,
                           py::handle method) {
    // Kept with the block held weakly: the block holds the driver through its wrapper.
    py::object original = vn::weak_callable(block.attr(VN_NAME("forward")));
    py::object replacement = vn::call(G[VN_NAME("partial")], vn::bound(self, method), py::int_(layer_idx));
    vn::install(self, block, VN_NAME("forward"), replacement, original);
    vn::call_method(self.attr(originals), VN_NAME("append"), original);
}

// The transformer's two block sequences; a clear error when the transformer has none (a wrapped or
// foreign transformer), raised before anything is installed.
std::pair<py::object, py::object> blocks_of(py::handle model) {
    py::object transformer = model.attr(VN_NAME("transformer"));
    if (!vn::hasattr(transformer, VN_NAME("transformer_blocks")) ||
        !vn::hasattr(transformer, VN_NAME("single_transformer_blocks")))
        vn::raise(PyExc_ValueError, kNoBlocksHead + vn::str_of(py::type::handle_of(transformer).attr("__name__")) +
                                        kNoBlocksTail);
    return {vn::new_list(transformer.attr(VN_NAME("transformer_blocks"))),
            vn::new_list(transformer.attr(VN_NAME("single_transformer_blocks")))};
}

// All wrappers or none: a failure part-way puts back what was installed.
void wrap_modules(py::handle self) {
    py::object model = self.attr(VN_NAME("model"));
    auto [doubles, singles] = blocks_of(model);
    try {
        vn::call_method(self, VN_NAME("wrap_transformer_forward"), model);
        long long i = 0;
        for (py::handle block : doubles) vn::call_method(self, VN_NAME("wrap_block_forward_transformer"), block, py::int_(i++));
        i = 0;
        for (py::handle block : singles) vn::call_method(self, VN_NAME("wrap_block_forward_single"), block, py::int_(i++));
        if (vn::hasattr(model, VN_NAME("prepare_latents")))
            vn::install(self, model, VN_NAME("prepare_latents"), vn::bound(self, VN_NAME("_wrapped_prepare_latents")));
    } catch (py::error_already_set&) {
        vn::call_method(self, VN_NAME("unwrap_modules"));
        throw;
    }
}

// Puts back exactly what the wrappers replaced and forgets the kept callables, so that the next enable
// keeps what the blocks hold then (a wrapper someone added in between included).
void unwrap_modules(py::handle self) {
    vn::restore_all(self);
    vn::call_method(self.attr(VN_NAME("original_transformer_blocks_forward")), VN_NAME("clear"));
    vn::call_method(self.attr(VN_NAME("original_single_blocks_forward")), VN_NAME("clear"));
}

void set_params(py::handle self, std::optional<vn::Int> cache_interval, std::optional<vn::Int> start_step) {
    if (!cache_interval && !start_step) vn::raise(PyExc_ValueError, kNothingToSet);
    py::object settings = self.attr(VN_NAME("scheduler")).attr(VN_NAME("keywords"));
    if (cache_interval) {
        if (cache_interval->value < 1) vn::raise(PyExc_ValueError, kIntervalTooSmall);
        vn::setitem(settings, VN_NAME("cache_interval"), cache_interval->obj);
    }
    if (start_step) {
        if (start_step->value < 0) vn::raise(PyExc_ValueError, kStartNegative);
        vn::setitem(settings, VN_NAME("start_step"), start_step->obj);
    }
    vn::set(self, VN_NAME("schedule"), build_schedule(self, vn::get_int(self, VN_NAME("num_steps"))));
}

void init(py::handle self, py::handle model, py::handle scheduler) {
    vn::set(self, VN_NAME("model"), model);
    vn::set(self, VN_NAME("scheduler"), scheduler);
    vn::set(self, VN_NAME("num_steps"), kDefaultSteps);
    vn::set(self, VN_NAME("cur_timestep"), 0LL);
    vn::set(self, VN_NAME("schedule"), build_schedule(self, kDefaultSteps));
    vn::set(self, VN_NAME("original_transformer_forward"), py::none());
    vn::set(self, VN_NAME("transformer"), py::none());
    vn::set(self, VN_NAME("original_transformer_blocks_forward"), py::list());
    vn::set(self, VN_NAME("original_single_blocks_forward"), py::list());
    vn::set(self, VN_NAME("cache_transformer"), py::dict());
    vn::set(self, VN_NAME("cache_single"), py::dict());
    // The run in progress: its scheduler timesteps object, and the scheduler's step index at its first
    // transformer call (whether its second call has been checked).
    vn::set(self, VN_NAME("run_timesteps"), py::none());
    vn::set(self, VN_NAME("run_first_step_index"), py::none());
    vn::set_bool(self, VN_NAME("run_checked"), false);
}

void reset_states(py::handle self) {
    clear_stores(self);
    vn::set(self, VN_NAME("num_steps"), kDefaultSteps);
    vn::set(self, VN_NAME("cur_timestep"), 0LL);
    vn::set(self, VN_NAME("schedule"), build_schedule(self, kDefaultSteps));
    vn::set(self, VN_NAME("run_timesteps"), py::none());
    vn::set(self, VN_NAME("run_first_step_index"), py::none());
    vn::set_bool(self, VN_NAME("run_checked"), false);
}

// A transformer put in the pipeline after the smash carries none of the driver's wrappers: a run would
// silently go uncached. The pipeline's own latent preparation, which every run passes, refuses it, and puts
// back in the call path a wrapper that a removed hook took out.
py::object wrapped_prepare_latents(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    py::object model = self.attr(VN_NAME("model"));
    va::refuse_replaced_parts(model, "block caching", {{"transformer", self.attr(VN_NAME("transformer"))}});
    vn::rejoin(self);
    return vn::call_with(vn::original(self, model, VN_NAME("prepare_latents")), {}, args, kwargs);
}

void wrap_transformer_forward(py::handle self, py::handle pipe) {
    py::object transformer = pipe.attr(VN_NAME("transformer"));
    vn::set(self, VN_NAME("transformer"), transformer);
    vn::set(self, VN_NAME("original_transformer_forward"), transformer.attr(VN_NAME("forward")));
    py::object original = self.attr(VN_NAME("original_transformer_forward"));
    // The wrapper finds the pipeline through a weak reference: the pipeline holds the wrapper.
    py::object replacement =
        vn::call(G[VN_NAME("partial")], vn::bound(self, VN_NAME("_transformer_call")), vn::weak_ref(pipe));
    vn::install(self, transformer, VN_NAME("forward"), replacement, original);
}

py::list hyperparameters(py::handle) {
    py::list out;
    out.append(vc::declare_cache_interval(G));
    out.append(vc::declare_start_step(G));
    return out;
}

py::object flux_check(py::handle, py::handle model) { return vn::call(G[VN_NAME("is_flux_pipeline")], model); }

// int(value), except that a bool is no number of steps (int() would keep True as it is).
py::int_ as_int(py::handle value, const char* name) {
    if (py::isinstance<py::bool_>(value))
        vn::raise(PyExc_TypeError, std::string("argument '") + name + "' must be int, not bool");
    return py::int_(py::reinterpret_borrow<py::object>(value));
}

py::object apply(py::handle, py::handle model, py::handle smash_config) {
    vc::warn_deprecated(kDeprecated);
    // int() of the configured values: whole floats become ints, other floats are truncated.
    py::int_ cache_interval = as_int(vc::read(smash_config, "cache_interval"), "cache_interval");
    py::int_ start_step = as_int(vc::read(smash_config, "start_step"), "start_step");
    // Everything the driver needs is checked before anything is attached or wrapped.
    vc::refuse_cached(model, "flux_step_driver");
    blocks_of(model);
    py::object builder = vc::bind_builder(G, "create_interval_schedule", {VN_NAME("cache_interval"), cache_interval},
                                          {VN_NAME("start_step"), start_step});
    py::object driver =
        vn::call_kw(G[VN_NAME("FluxStepDriver")], {}, {{VN_NAME("model"), model}, {VN_NAME("scheduler"), builder}});
    return va::attach_enabled(model, VN_NAME("flux_step_driver"), driver);
}

}  // namespace

PYBIND11_MODULE(block_caching, m) {
    vn::Module mod(m, G);
    vc::import_cacher_names(mod);
    mod.import("velto.engine.model_checks", "is_flux_pipeline");
    mod.import("veltix.algorithms.caching.utils", "create_interval_schedule");
    mod.import("functools", "partial");
    mod.import_module("torch", "torch");

    vn::Class(mod, "FluxStepDriver", py::tuple(), kDriverDoc)
        .def("__init__", {"self", "model", "scheduler"}, init)
        .def("enable", {"self"},
             [](py::handle self) {
                 vn::call_method(self, VN_NAME("reset_states"));
                 // A second enable would wrap the wrappers and count every transformer call twice.
                 if (vn::active_patch(self.attr(VN_NAME("model")).attr(VN_NAME("transformer")), VN_NAME("forward"))
                         .is_none())
                     vn::call_method(self, VN_NAME("wrap_modules"));
             })
        .def("disable", {"self"},
             [](py::handle self) {
                 vn::call_method(self, VN_NAME("unwrap_modules"));
                 vn::call_method(self, VN_NAME("reset_states"));
             })
        .def("set_params", {"self", vn::opt("cache_interval", py::none()), vn::opt("start_step", py::none())},
             set_params)
        .def("reset_states", {"self"}, reset_states)
        .def("wrap_modules", {"self"}, wrap_modules)
        .def("unwrap_modules", {"self"}, unwrap_modules)
        .def("wrap_transformer_forward", {"self", "pipe"}, wrap_transformer_forward)
        .def("wrap_block_forward_transformer", {"self", "block", "layer_idx"},
             [](py::handle self, py::handle block, long long layer_idx) {
                 install_block_wrapper(self, block, layer_idx, VN_NAME("original_transformer_blocks_forward"),
                                       VN_NAME("_transformer_block_call"));
             })
        .def("wrap_block_forward_single", {"self", "block", "layer_idx"},
             [](py::handle self, py::handle block, long long layer_idx) {
                 install_block_wrapper(self, block, layer_idx, VN_NAME("original_single_blocks_forward"),
                                       VN_NAME("_single_block_call"));
             })
        .def("save_cache_transformer", {"self", "layer_idx", "img_output", "txt_output"},
             [](py::handle self, vn::Int layer_idx, py::handle img_output, py::handle txt_output) {
                 vn::setitem(self.attr(VN_NAME("cache_transformer")), layer_idx.obj, py::make_tuple(img_output, txt_output));
             })
        .def("retrieve_cache_transformer", {"self", "layer_idx"},
             [](py::handle self, vn::Int layer_idx) {
                 py::object entry = vn::call_method(self.attr(VN_NAME("cache_transformer")), VN_NAME("get"), layer_idx.obj);
                 if (!entry.is_none() && !(py::isinstance<py::tuple>(entry) && vn::length(entry) == 2))
                     vn::raise(PyExc_TypeError, "The stored output of double-stream block " + vn::str_of(layer_idx.obj) +
                                                    " is not a pair, but " + vn::repr_of(py::type::handle_of(entry)) + ".");
                 return entry;
             })
        .def("save_cache_single", {"self", "layer_idx", "result"},
             [](py::handle self, vn::Int layer_idx, py::handle result) {
                 vn::setitem(self.attr(VN_NAME("cache_single")), layer_idx.obj, result);
             })
        .def("retrieve_cache_single", {"self", "layer_idx"},
             [](py::handle self, vn::Int layer_idx) {
                 return vn::call_method(self.attr(VN_NAME("cache_single")), VN_NAME("get"), layer_idx.obj);
             })
        .def("_transformer_call", {"self", "_pipe", vn::varargs(), vn::varkw()}, transformer_call)
        .def("_transformer_block_call", {"self", "_layer_idx", vn::varargs(), vn::varkw()},
             [](py::handle self, py::handle layer_idx, vn::Varargs args, vn::Kwargs kwargs) {
                 return block_call(self, layer_idx, args, kwargs, VN_NAME("original_transformer_blocks_forward"),
                                   VN_NAME("cache_transformer"));
             })
        .def("_single_block_call", {"self", "_layer_idx", vn::varargs(), vn::varkw()},
             [](py::handle self, py::handle layer_idx, vn::Varargs args, vn::Kwargs kwargs) {
                 return block_call(self, layer_idx, args, kwargs, VN_NAME("original_single_blocks_forward"),
                                   VN_NAME("cache_single"));
             })
        .def_anchor("model", "The pipeline (held weakly: it holds the driver; the driver's wrappers go with it).")
        .def_weak_callable("original_transformer_forward")
        .def_weak_ref("transformer", "The transformer whose blocks are wrapped (held weakly).")
        .def("_wrapped_prepare_latents", {"self", vn::varargs(), vn::varkw()}, wrapped_prepare_latents,
             "The pipeline's own latent preparation: refuses a run whose transformer was replaced after the smash.")
        .def_helper_state()
        .def_run_state(
            {{"run_timesteps", py::none()}, {"run_first_step_index", py::none()}, {"run_checked", py::bool_(false)}})
        .finish();

    vc::define_cacher_class(mod, G, "BlockCachingCacher", kCacherDoc, "block_caching",
                     {vc::kFactorizers, vc::kDistillers, vc::kCompilers,
                      {"quantizer", {"diffusers_int8", "diffusers_higgs", "fp8", "torchao"}}, vc::kKernels})
        .def("get_hyperparameters", {"self"}, hyperparameters)
        .def("model_check_fn", {"self", "model"}, flux_check)
        .def("_apply", {"self", "model", "smash_config"}, apply)
        .def("import_algorithm_packages", {"self"}, vc::no_packages)
        .finish();
}
