// Block caching for FLUX pipelines: `FluxStepDriver` stores the outputs of every transformer block
// on compute steps and hands them back on reuse steps; `BlockCachingCacher`, the deprecated caching
// algorithm "block_caching", attaches one to the pipeline as `flux_step_driver`.
#include <string>

#include "cacher_shape.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vc = veltix::caching;
using vc::G;

namespace {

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
    "twice with the same latent (true classifier-free guidance with a negative prompt). Run it without "
    "`true_cfg_scale` or negative prompt, or use the `periodic` cacher, which caches each call separately.";

constexpr long long kDefaultSteps = 50;

long long int_attr(py::handle obj, py::handle name) { return vn::expect_int(obj.attr(name), "cur_timestep"); }

py::object build_schedule(py::handle self, long long num_steps) {
    return vn::call(self.attr(VN_NAME("scheduler")), py::int_(num_steps));
}

void clear_stores(py::handle self) {
    vn::call_method(self.attr(VN_NAME("cache_transformer")), VN_NAME("clear"));
    vn::call_method(self.attr(VN_NAME("cache_single")), VN_NAME("clear"));
}

// The latent of a transformer call: the first positional argument, else `hidden_states`.
py::object latent_of(vn::Varargs args, vn::Kwargs kwargs) {
    if (!args.empty()) return py::reinterpret_borrow<py::object>(args[0]);
    py::handle given = kwargs.get(VN_NAME("hidden_states"));
    return given ? py::reinterpret_borrow<py::object>(given) : py::object(py::none());
}

// The block stores hold one output per block, so two transformer calls per step (true CFG: the same
// latent twice) would serve the second call the first call's blocks. The first two calls of each run
// are compared; a repeated latent is refused before the second call runs.
void refuse_two_calls_per_step(py::handle self, long long position, vn::Varargs args, vn::Kwargs kwargs) {
    if (position > 1) return;
    py::object latent = latent_of(args, kwargs);
    if (position == 0) {
        self.attr(VN_NAME("run_first_latent")) = latent;
        return;
    }
    py::object first = self.attr(VN_NAME("run_first_latent"));
    self.attr(VN_NAME("run_first_latent")) = py::none();
    if (first.is_none() || latent.is_none()) return;
    if (vn::truthy(vn::call(G[VN_NAME("torch")].attr(VN_NAME("equal")), first, latent)))
        vn::raise(PyExc_ValueError, kTwoCallsPerStep);
}

py::object transformer_call(py::handle self, py::handle pipe, py::handle forward, vn::Varargs args,
                            vn::Kwargs kwargs) {
    py::object timesteps = pipe.attr(VN_NAME("scheduler")).attr(VN_NAME("timesteps"));
    const long long n = vn::length(timesteps);
    // Setting the scheduler's timesteps makes a new object: a new run starts at position 0 with empty
    // stores, also after a run that stopped with an error.
    if (!py::object(self.attr(VN_NAME("run_timesteps"))).is(timesteps)) {
        self.attr(VN_NAME("run_timesteps")) = timesteps;
        self.attr(VN_NAME("cur_timestep")) = py::int_(0);
        self.attr(VN_NAME("run_first_latent")) = py::none();
        clear_stores(self);
    }
    if (int_attr(self, VN_NAME("num_steps")) != n) {
        self.attr(VN_NAME("num_steps")) = py::int_(n);
        self.attr(VN_NAME("cur_timestep")) = py::int_(0);
    }
    if (vn::length(self.attr(VN_NAME("schedule"))) != n) self.attr(VN_NAME("schedule")) = build_schedule(self, n);
    long long position = int_attr(self, VN_NAME("cur_timestep"));
    if (position >= n) {
        position = 0;
        self.attr(VN_NAME("cur_timestep")) = py::int_(0);
    }
    refuse_two_calls_per_step(self, position, args, kwargs);
    py::object result = vn::call_with(forward, args.tuple(), kwargs.ptr());
    self.attr(VN_NAME("cur_timestep")) = py::int_(int_attr(self, VN_NAME("cur_timestep")) + 1);
    return result;
}

// A block call: compute (run the kept callable, store its output) or reuse (return the stored output).
// A reuse step with nothing stored for the block runs the block instead of handing None on.
py::object block_call(py::handle self, long long layer_idx, vn::Varargs args, vn::Kwargs kwargs,
                      py::handle originals, py::handle store) {
    py::object position = self.attr(VN_NAME("cur_timestep"));
    PyObject* entry = PyObject_GetItem(self.attr(VN_NAME("schedule")).ptr(), position.ptr());
    if (!entry) throw py::error_already_set();
    const bool compute = vn::truthy(py::reinterpret_steal<py::object>(entry));
    py::object cache = self.attr(store);
    py::int_ key(layer_idx);
    if (!compute) {
        PyObject* stored = PyDict_Check(cache.ptr()) ? PyDict_GetItemWithError(cache.ptr(), key.ptr()) : nullptr;
        if (stored) return py::reinterpret_borrow<py::object>(stored);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object original = self.attr(originals)[key];
    py::object result = vn::call_with(original, args.tuple(), kwargs.ptr());
    cache[key] = result;
    return result;
}

void install_block_wrapper(py::handle self, py::handle block, long long layer_idx, py::handle originals,
                           py::handle method) {
    py::object original = block.attr(VN_NAME("forward"));
    self.attr(originals).attr(VN_NAME("append"))(original);
    py::object target = vn::call(G[VN_NAME("partial")], vn::bound(self, method), py::int_(layer_idx));
    block.attr(VN_NAME("forward")) = vn::wrap(target, original);
}

void restore_blocks(py::handle blocks, py::handle originals) {
    py::object kept = py::reinterpret_borrow<py::object>(originals);
    const Py_ssize_t n_kept = vn::length(kept);
    Py_ssize_t i = 0;
    for (py::handle block : blocks) {
        if (i < n_kept) block.attr(VN_NAME("forward")) = kept[py::int_(i)];
        ++i;
    }
}

py::object lookup(py::handle store, long long layer_idx) {
    return py::reinterpret_borrow<py::object>(store).attr(VN_NAME("get"))(py::int_(layer_idx));
}

// Whether this driver's transformer wrapper is what the transformer currently runs.
bool wrappers_installed(py::handle self) {
    py::object kept = self.attr(VN_NAME("original_transformer_forward"));
    if (kept.is_none()) return false;
    py::object current = self.attr(VN_NAME("model")).attr(VN_NAME("transformer")).attr(VN_NAME("forward"));
    return py::hasattr(current, "__call_target__") &&
           py::getattr(current, "__wrapped__", py::none()).is(kept);
}

py::list hyperparameters(py::handle) {
    py::list out;
    out.append(vc::cache_interval_hyperparameter());
    out.append(vc::start_step_hyperparameter());
    return out;
}

py::object flux_check(py::handle, py::handle model) { return vn::call(G[VN_NAME("is_flux_pipeline")], model); }

py::object apply(py::handle, py::handle model, py::handle smash_config) {
    vn::warn(PyExc_DeprecationWarning, kDeprecated, 2);
    // int() of the configured values: whole floats become ints, other floats are truncated.
    py::int_ cache_interval(vc::read(smash_config, "cache_interval"));
    py::int_ start_step(vc::read(smash_config, "start_step"));
    py::object builder = vc::bind_builder("create_interval_schedule", {VN_NAME("cache_interval"), cache_interval},
                                          {VN_NAME("start_step"), start_step});
    py::object driver =
        vn::call_kw(G[VN_NAME("FluxStepDriver")], {}, {{VN_NAME("model"), model}, {VN_NAME("scheduler"), builder}});
    return vc::attach_enabled(model, VN_NAME("flux_step_driver"), driver);
}

}  // namespace

PYBIND11_MODULE(block_caching, m) {
    vn::Module mod(m, G);
    vc::import_common(mod);
    mod.import("velto.engine.model_checks", "is_flux_pipeline");
    mod.import("veltix.algorithms.caching.utils", "create_interval_schedule");
    mod.import("functools", "partial");
    mod.import_module("torch", "torch");

    vn::Class(mod, "FluxStepDriver", py::tuple(), kDriverDoc)
        .def("__init__", {"self", "model", "scheduler"},
             [](py::handle self, py::handle model, py::handle scheduler) {
                 self.attr(VN_NAME("model")) = model;
                 self.attr(VN_NAME("scheduler")) = scheduler;
                 self.attr(VN_NAME("num_steps")) = py::int_(kDefaultSteps);
                 self.attr(VN_NAME("cur_timestep")) = py::int_(0);
                 self.attr(VN_NAME("schedule")) = build_schedule(self, kDefaultSteps);
                 self.attr(VN_NAME("original_transformer_forward")) = py::none();
                 self.attr(VN_NAME("original_transformer_blocks_forward")) = py::list();
                 self.attr(VN_NAME("original_single_blocks_forward")) = py::list();
                 self.attr(VN_NAME("cache_transformer")) = py::dict();
                 self.attr(VN_NAME("cache_single")) = py::dict();
                 // The run in progress: its scheduler timesteps object and the latent of its first call.
                 self.attr(VN_NAME("run_timesteps")) = py::none();
                 self.attr(VN_NAME("run_first_latent")) = py::none();
             })
        .def("enable", {"self"},
             [](py::handle self) {
                 vn::call_method(self, VN_NAME("reset_states"));
                 // A second enable would wrap the wrappers and count every transformer call twice.
                 if (!wrappers_installed(self)) vn::call_method(self, VN_NAME("wrap_modules"));
             })
        .def("disable", {"self"},
             [](py::handle self) {
                 vn::call_method(self, VN_NAME("unwrap_modules"));
                 vn::call_method(self, VN_NAME("reset_states"));
             })
        .def("set_params", {"self", vn::opt("cache_interval", py::none()), vn::opt("start_step", py::none())},
             [](py::handle self, std::optional<long long> cache_interval, std::optional<long long> start_step) {
                 if (!cache_interval && !start_step) vn::raise(PyExc_ValueError, kNothingToSet);
                 py::object settings = self.attr(VN_NAME("scheduler")).attr(VN_NAME("keywords"));
                 if (cache_interval) {
                     if (*cache_interval < 1) vn::raise(PyExc_ValueError, kIntervalTooSmall);
                     settings[VN_NAME("cache_interval")] = py::int_(*cache_interval);
                 }
                 if (start_step) {
                     if (*start_step < 0) vn::raise(PyExc_ValueError, kStartNegative);
                     settings[VN_NAME("start_step")] = py::int_(*start_step);
                 }
                 self.attr(VN_NAME("schedule")) = build_schedule(self, int_attr(self, VN_NAME("num_steps")));
             })
        .def("reset_states", {"self"},
             [](py::handle self) {
                 clear_stores(self);
                 self.attr(VN_NAME("num_steps")) = py::int_(kDefaultSteps);
                 self.attr(VN_NAME("cur_timestep")) = py::int_(0);
                 self.attr(VN_NAME("schedule")) = build_schedule(self, kDefaultSteps);
                 self.attr(VN_NAME("run_timesteps")) = py::none();
                 self.attr(VN_NAME("run_first_latent")) = py::none();
             })
        .def("wrap_modules", {"self"},
             [](py::handle self) {
                 py::object model = self.attr(VN_NAME("model"));
                 vn::call_method(self, VN_NAME("wrap_transformer_forward"), model);
                 py::object transformer = model.attr(VN_NAME("transformer"));
                 long long i = 0;
                 for (py::handle block : transformer.attr(VN_NAME("transformer_blocks")))
                     vn::call_method(self, VN_NAME("wrap_block_forward_transformer"), block, py::int_(i++));
                 i = 0;
                 for (py::handle block : transformer.attr(VN_NAME("single_transformer_blocks")))
                     vn::call_method(self, VN_NAME("wrap_block_forward_single"), block, py::int_(i++));
             })
        .def("unwrap_modules", {"self"},
             [](py::handle self) {
                 py::object transformer = self.attr(VN_NAME("model")).attr(VN_NAME("transformer"));
                 py::object forward = self.attr(VN_NAME("original_transformer_forward"));
                 if (!forward.is_none()) transformer.attr(VN_NAME("forward")) = forward;
                 restore_blocks(transformer.attr(VN_NAME("transformer_blocks")),
                                self.attr(VN_NAME("original_transformer_blocks_forward")));
                 restore_blocks(transformer.attr(VN_NAME("single_transformer_blocks")),
                                self.attr(VN_NAME("original_single_blocks_forward")));
             })
        .def("wrap_transformer_forward", {"self", "pipe"},
             [](py::handle self, py::handle pipe) {
                 py::object transformer = pipe.attr(VN_NAME("transformer"));
                 py::object original = transformer.attr(VN_NAME("forward"));
                 self.attr(VN_NAME("original_transformer_forward")) = original;
                 py::object target =
                     vn::call(G[VN_NAME("partial")], vn::bound(self, VN_NAME("_transformer_call")), pipe, original);
                 transformer.attr(VN_NAME("forward")) = vn::wrap(target, original);
             })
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
             [](py::handle self, long long layer_idx, py::handle img_output, py::handle txt_output) {
                 self.attr(VN_NAME("cache_transformer"))[py::int_(layer_idx)] = py::make_tuple(img_output, txt_output);
             })
        .def("retrieve_cache_transformer", {"self", "layer_idx"},
             [](py::handle self, long long layer_idx) {
                 py::object entry = lookup(self.attr(VN_NAME("cache_transformer")), layer_idx);
                 if (!entry.is_none() && !(PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2))
                     vn::raise(PyExc_TypeError, "The stored output of double-stream block " +
                                                    std::to_string(layer_idx) + " is not a pair, but " +
                                                    vn::repr_of(py::type::handle_of(entry)) + ".");
                 return entry;
             })
        .def("save_cache_single", {"self", "layer_idx", "result"},
             [](py::handle self, long long layer_idx, py::handle result) {
                 self.attr(VN_NAME("cache_single"))[py::int_(layer_idx)] = result;
             })
        .def("retrieve_cache_single", {"self", "layer_idx"},
             [](py::handle self, long long layer_idx) { return lookup(self.attr(VN_NAME("cache_single")), layer_idx); })
        .def("_transformer_call", {"self", "_pipe", "_forward", vn::varargs(), vn::varkw()}, transformer_call)
        .def("_transformer_block_call", {"self", "_layer_idx", vn::varargs(), vn::varkw()},
             [](py::handle self, long long layer_idx, vn::Varargs args, vn::Kwargs kwargs) {
                 return block_call(self, layer_idx, args, kwargs, VN_NAME("original_transformer_blocks_forward"),
                                   VN_NAME("cache_transformer"));
             })
        .def("_single_block_call", {"self", "_layer_idx", vn::varargs(), vn::varkw()},
             [](py::handle self, long long layer_idx, vn::Varargs args, vn::Kwargs kwargs) {
                 return block_call(self, layer_idx, args, kwargs, VN_NAME("original_single_blocks_forward"),
                                   VN_NAME("cache_single"));
             })
        .finish();

    vc::cacher_class(mod, "BlockCachingCacher", kCacherDoc, "block_caching",
                     {vc::kFactorizers, vc::kDistillers, vc::kCompilers,
                      {"quantizer", {"diffusers_int8", "diffusers_higgs", "fp8", "torchao"}}, vc::kKernels})
        .def("get_hyperparameters", {"self"}, hyperparameters)
        .def("model_check_fn", {"self", "model"}, flux_check)
        .def("_apply", {"self", "model", "smash_config"}, apply)
        .def("import_algorithm_packages", {"self"}, vc::no_packages)
        .finish();
}
