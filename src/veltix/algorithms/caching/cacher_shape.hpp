// What the caching algorithm classes share: their common imports, partner groups and hyperparameter
// declarations, the model checks, and attaching an enabled helper to the pipeline. Each module defines
// its own globals `G` and passes them in, so every helper reads the calling module's names (a test
// that monkeypatches a module's imported name is seen).
//
// Helpers are named by what they do: import_*_names bind a module's imports, declare_* build a
// hyperparameter declaration, define_cacher_class starts the class, attach_* attach a helper.
#pragma once

#include <vector>

#include "veltix/algorithm_class.hpp"
#include "veltix/helper_stack.hpp"
#include "veltix/native/native.hpp"

namespace veltix::caching {
namespace py = pybind11;
namespace vn = veltix::native;
namespace va = veltix::algorithm;

// Texts declared by more than one class.
inline constexpr const char* kCacheIntervalDesc =
    "How many model steps to skip in a row. Higher is faster, but reduces quality.";
inline constexpr const char* kStartStepDesc = "How many steps to wait before starting to cache.";
inline constexpr const char* kCustomModelDesc =
    "Enables caching for custom models. When enabled, the cache helper must be manually configured to work with "
    "the specific model architecture.";
inline constexpr const char* kMaxOrderDesc = "Taylor expansion order; higher is more accurate, slower.";
inline constexpr const char* kSpeedFactorDesc =
    "Controls inference latency. Lower values yield faster inference but may compromise quality.";
// Speed-target schedules accept 0 < speed_factor <= 1, so the declared ranges start above 0.
inline constexpr double kSpeedFactorLower = 0.01;

// The partner groups most cacher classes share.
inline const va::Group kFactorizers{"factorizer", {"qkv_diffusers"}};
inline const va::Group kDistillers{"distiller", {"hyper"}};
inline const va::Group kCompilers{"compiler", {"torch_compile", "stable_fast"}};
inline const va::Group kQuantizers{"quantizer", {"hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"}};
inline const va::Group kDistributers{"distributer", {"ring_attn"}};
inline const va::Group kKernels{"kernel", {"flash_attn3"}};
inline const va::Group kResamplers{"resampler", {"bottleneck", "progressive_resolution"}};

// The host's base and model checks, and the ordinal hyperparameter kind: what every cacher imports.
void import_cacher_names(vn::Module& mod);
// Besides: what the cachers built by the package's factories use.
void import_factory_cacher_names(vn::Module& mod);
// Besides: what the deprecated Taylor cachers use.
void import_taylor_cacher_names(vn::Module& mod);

// A caching algorithm class on the host's `VeltoCacher` with its class attributes; the caller adds the
// operations and finishes it.
vn::Class define_cacher_class(vn::Module& mod, const vn::Globals& G, const char* class_name, const char* doc,
                              const char* algorithm_name, std::vector<va::Group> compatible);

// `import_algorithm_packages`: caching algorithms import nothing.
py::dict no_packages(py::handle self);

py::list int_range(long long first, long long last);
py::object declare_cache_interval(const vn::Globals& G);
py::object declare_start_step(const vn::Globals& G);
py::object declare_custom_model(const vn::Globals& G);
py::object declare_max_order(const vn::Globals& G, long long default_value);
py::object declare_speed_factor(const vn::Globals& G);
py::object declare_cache_mode(const vn::Globals& G, std::vector<const char*> modes, const char* desc);

// Model checks: a UNet or transformer pipeline, or a comfy model / a UNet or transformer pipeline.
bool pipeline_or_comfy(const vn::Globals& G, py::handle model);
bool unet_or_transformer_pipeline(const vn::Globals& G, py::handle model);

// The deprecation warning of `_apply`, attributed to the caller of `_apply`, or, when the package's smash
// entry (or the host) called it, to the line that called them: Python's default filters show a
// DeprecationWarning only where it points into the user's `__main__`.
void warn_deprecated(const char* message);

// `view[key]`, the configuration view's item access by short name.
py::object read(py::handle view, const char* key);

// Refuses, before anything changes, to attach the cache driver `attribute` to a pipeline that already
// carries a cache driver (a second driver would stack on the first), or that the helper stacking rules
// refuse (a helper applied after caching, a denoiser shared with a smashed pipeline; see helper_stack.hpp).
// A call entry wrapped by the model's own helpers applied before caching (prompt trimming) is accepted.
void refuse_cached(py::handle model, const char* attribute);

// The cache driver that the driver factory builds for the model, attached as `step_driver` and enabled.
py::object attach_step_driver(const vn::Globals& G, py::handle model, py::handle schedule, py::handle cache,
                              py::handle view);

// The Taylor cache driver around the model's backbone with the bound schedule builder and the
// configured `max_order`, attached as `step_driver` and enabled.
py::object attach_taylor_driver(const vn::Globals& G, py::handle model, py::handle backbone, py::handle builder,
                                py::handle view);

// `partial(<the module's function named function>, first=..., second=...)`: a schedule builder.
py::object bind_builder(const vn::Globals& G, const char* function, vn::KW first, vn::KW second);

// `_apply` of the schedule-by-name cachers: the two schedule values read from the view in order and
// handed to the schedule factory by keyword, then the cache mode, then the attached, enabled driver.
py::object apply_named_schedule(const vn::Globals& G, py::handle model, py::handle view, const char* schedule_name,
                                const char* first, const char* second);

}  // namespace veltix::caching
