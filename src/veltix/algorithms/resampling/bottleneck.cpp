// BottleneckResampler: runs the first and the last denoising steps at the requested resolution and the
// steps in between at a lower one.
#include "resampling_algorithm.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

// Builds a Python extension module whose one class is generated from constants. The struct below
// holds the names, texts and defaults that set this resampler apart and has no run-time state. The
// module body hands it, with the module's globals, to the shared template as type and reference
// arguments, so all behaviour comes from that template.
vn::Globals G;

struct Bottleneck {
    static constexpr const char* kClassName = "BottleneckResampler";
    static constexpr const char* kDoc =
        "Bottleneck sampling: full resolution at the start and at the end of a run, a reduced resolution in "
        "between.";
    static constexpr const char* kAlgorithmName = "bottleneck";
    static constexpr const char* kReferenceKey = "Bottleneck Sampling Paper";
    static constexpr const char* kReferenceUrl = "https://arxiv.org/abs/2503.18940";
    static constexpr const char* kScheduleFactory = "get_bottleneck_sampling_schedule";
    static constexpr bool kHasStages = false;
    // Applies to each side, not to the area: 0.4 leaves 0.4 * 0.4 = 0.16 of the pixels, before the
    // adapters round down to whole cells.
    static constexpr double kDefaultScaleFactor = 0.4;
    // A share of the steps, not of the running time: the reduced steps handle fewer pixels.
    static constexpr double kDefaultFraction = 0.5;
    static constexpr const char* kScaleFactorDesc =
        "Controls how much the spacial dimensions are scaled down in the bottleneck stage. Lower values yield faster "
        "inference but may compromise quality.";
    static constexpr const char* kFractionDesc =
        "Controls how much of the steps are assigned to the bottleneck stage. Higher values yield faster inference "
        "but may compromise quality.";
    static constexpr const char* kUnsupportedSuffix = " is not supported by Bottleneck Sampling.";
    static constexpr const char* kSchedulerWarning =
        "Bottleneck Sampling is designed for the `FlowMatchEulerDiscreteScheduler`. It might not work as expected "
        "with other schedulers.";
};

}  // namespace

PYBIND11_MODULE(bottleneck, m) {
    vn::Module mod(m, G);
    veltix::resampling::define_resampler_class<Bottleneck, G>(mod);
}
