// WanHelper: resampling for Wan text-to-video pipelines. Latents are [B, C, F, H, W]; a stage changes H
// and W only. The spatial factor is the pipeline's, the temporal one 4; the first latent is drawn in
// float32, as the pipeline draws its own, and handed to the transformer in the transformer's dtype.
#include "video_adapter.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vr = veltix::resampling;

namespace {

// Builds the Python class `WanHelper` on top of `PipelineAdapter` from lambdas that mostly forward
// to shared video helpers. The imports fill `G` first, because the base class is read from it when
// the class is declared, and the lambdas look their names up in it at call time. In a run the
// resampler has the first latent drawn, then asks for rewritten keywords at every denoiser call
// and for a resize at each stage change.
vn::Globals G;

}  // namespace

PYBIND11_MODULE(wan, m) {
    vn::Module mod(m, G);
    mod.import("veltix.algorithms.resampling.pipeline_adapter.pipeline_adapter", "PipelineAdapter");
    mod.import_module("torch", "torch");
    mod.import("torch.nn.functional", "interpolate");

    vn::Class cls(mod, "WanHelper", py::make_tuple(G[VN_NAME("PipelineAdapter")]),
                  "Resampling adapter for Wan text-to-video pipelines: five-dimensional latents whose frame count "
                  "is the same at every stage, and the scheduler's shift raised by 2 at full resolution.");
    cls.def("__init__", {"self", "pipe", "sampling_mode", "valid_sampling_modes"},
            [](py::handle self, py::handle pipe, std::string sampling_mode, py::list valid_sampling_modes) {
                py::object factor = pipe.attr(VN_NAME("vae_scale_factor_spatial"));
                vr::init_base(G[VN_NAME("PipelineAdapter")], self, pipe, sampling_mode, valid_sampling_modes, factor);
                vr::take_shift(self);
                vr::refuse_second_transformer(pipe);
            })
        .def(
            "generate_first_latent", {"self", "scale_factor", "generator", "kwargs"},
            [](py::handle self, double scale_factor, py::handle generator, py::handle kwargs) {
                // Several videos are refused before the draw, so a refused call takes nothing from
                // `generator`.
                vr::refuse_batches(kwargs, "video");
                vr::draw_video_latent(self, scale_factor, generator, G[VN_NAME("torch")].attr(VN_NAME("float32")));
            },
            "Draw the run's first latent, for one video, at the resolution of `scale_factor`, in float32.")
        .def(
            "overwrite_kwargs", {"self", "step", "scale_factor", "kwargs"},
            [](py::handle self, long long step, double, py::dict kwargs) {
                py::object x;
                // At step 0 the pipeline's own `hidden_states` is passed over for the stored
                // latent. The converted tensor is not stored back, so `latent` keeps its float32
                // values for the first scheduler step, which reads it again.
                if (step == 0) {
                    py::object dtype = self.attr(VN_NAME("pipe")).attr(VN_NAME("transformer")).attr(VN_NAME("dtype"));
                    x = vn::call_method(self.attr(VN_NAME("latent")), VN_NAME("to"), dtype);
                } else {
                    // Taken whole: unlike `WanI2VHelper`, nothing is cropped, since no full-size
                    // padding is added here.
                    x = vn::getitem(kwargs, VN_NAME("hidden_states"));
                }
                // The same tensor serves as the stage's latent and as the transformer's input; the
                // two differ only where a condition is joined on, as in `WanI2VHelper`.
                return vr::put_latent_and_timestep(self, step, kwargs, x, x);
            },
            "The transformer's keywords at `step`: the first latent at step 0 (in the transformer's dtype), and "
            "the scheduler's timestep.")
        .def(
            "scale", {"self", "latent", "scale_factor", "scale_factor_next"},
            [](py::handle self, py::handle latent, double, double scale_factor_next) {
                // The resampler passes its clean estimate here, not the noisy latent: at timestep
                // 750 that is sample - 0.75 * noise_pred. The current factor is ignored because
                // the target grid depends on the next one alone.
                return vr::resize(G[VN_NAME("interpolate")], self, latent, scale_factor_next);
            },
            "`latent` resized to the latent grid of `scale_factor_next`.");
    vr::def_shift_retiming(cls);
    vr::def_wan_shapes(cls);
    vr::def_video_stage_check(cls);
    cls.finish();
}
