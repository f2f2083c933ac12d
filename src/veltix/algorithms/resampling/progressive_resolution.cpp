// ProgressiveResolutionResampler: runs the first denoising steps at a lower resolution and raises it to
// the requested one in 2 or 3 stages.
#include "resampling_algorithm.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

// Defines the resampler class for progressive resolution by handing a set of compile-time settings
// to a shared template. The module has no resampling logic of its own.
vn::Globals G;

// Never instantiated: the template receives the type itself, so each member must stay static and
// keep its name. Grouping them in a type also lets strings and doubles travel as one template
// argument.
struct ProgressiveResolution {
    static constexpr const char* kClassName = "ProgressiveResolutionResampler";
    static constexpr const char* kDoc =
        "Progressive resolution: early denoising steps at a reduced resolution, raised to the target in 2 or 3 "
        "stages.";
    static constexpr const char* kAlgorithmName = "progressive_resolution";
    static constexpr const char* kReferenceKey = "Jenga Paper";
    static constexpr const char* kReferenceUrl = "https://arxiv.org/abs/2505.16864";
    // A name in a string, so a misspelling would not be caught when compiling.
    static constexpr const char* kScheduleFactory = "get_progressive_resolution_schedule";
    static constexpr bool kHasStages = true;
    // The factor applies per side: 0.5 halves both height and width, leaving about a quarter of
    // the positions.
    static constexpr double kDefaultScaleFactor = 0.5;
    static constexpr double kDefaultFraction = 0.4;
    static constexpr const char* kScaleFactorDesc =
        "Controls how much the spatial dimensions are scaled down in the first stage. Lower values yield faster "
        "inference but may compromise quality.";
    static constexpr const char* kFractionDesc =
        "Controls how much of the steps are performed using downsampling. Higher values yield faster inference but "
        "may compromise quality.";
    // The leading space lets the text follow a name directly.
    static constexpr const char* kUnsupportedSuffix = " is not supported by Progressive Resolution.";
    static constexpr const char* kSchedulerWarning =
        "Progressive Resolution is designed for the `FlowMatchEulerDiscreteScheduler`. It might not work as expected "
        "with other schedulers.";
};

}  // namespace

PYBIND11_MODULE(progressive_resolution, m) {
    vn::Module mod(m, G);
    // `G` is a template argument here, so it has to remain an object with static storage, not a
    // local of the init function.
    veltix::resampling::define_resampler_class<ProgressiveResolution, G>(mod);
}
