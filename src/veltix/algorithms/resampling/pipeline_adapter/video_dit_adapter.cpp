// HunyuanHelper: resampling for HunyuanVideo pipelines. Latents are [B, C, F, H, W] with fixed factors of
// 8 pixels per latent cell and 4 frames per latent frame; a stage changes H and W only. The first latent is
// drawn in the dtype in which the pipeline feeds its transformer.
#include "video_adapter.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vr = veltix::resampling;

namespace {

// This module's own imported names. The shared video helpers keep none, so the constructor and
// `scale` read the base class and `interpolate` from here and hand them over.
vn::Globals G;

// The pipeline draws (f - 1) // 4 + 1 latent frames for f frames without rounding f first, so the
// latent grid follows that rule and the video size is derived from the latent grid.
py::tuple latent_shape(py::handle self, double s) {
    const double f = vr::number(self, VN_NAME("f"), "f");
    const double p = vr::number(self, VN_NAME("spatial_scaling_factor"), "spatial_scaling_factor");
    const double t = vr::number(self, VN_NAME("temporal_scaling_factor"), "temporal_scaling_factor");
    // With t = 4, 129 frames give 128 // 4 + 1 = 33 latent frames, and 128 frames give 127 // 4 +
    // 1 = 32. The scale touches the sides only: a height of 720 at 0.5 with p = 8 gives 2 * (360
    // // 16) = 44 cells.
    return py::make_tuple(vr::to_int(vr::floordiv(f - 1.0, t) + 1.0),
                          vr::to_int(vr::latent_side(vr::number(self, VN_NAME("h"), "h"), s, p)),
                          vr::to_int(vr::latent_side(vr::number(self, VN_NAME("w"), "w"), s, p)));
}

py::tuple video_shape(py::handle self, double s) {
    // Goes through the instance and not straight to `latent_shape`, so a subclass that redefines
    // the latent grid gets a matching video size.
    py::tuple latent = vr::shape_of(self, VN_NAME("_get_latent_shape"), s, 3);
    const double p = vr::number(self, VN_NAME("spatial_scaling_factor"), "spatial_scaling_factor");
    const double t = vr::number(self, VN_NAME("temporal_scaling_factor"), "temporal_scaling_factor");
    const double frames = vn::expect_float(latent[0], "frames");
    const double height = vn::expect_float(latent[1], "height");
    const double width = vn::expect_float(latent[2], "width");
    // Inverts the frame rule, so the pipeline arrives at the same grid again: 32 latent frames
    // become 31 * 4 + 1 = 125 frames, and 124 // 4 + 1 is 32. A height of 44 cells becomes 352
    // pixels.
    return py::make_tuple(vr::to_int((frames - 1.0) * t + 1.0), vr::to_int(height * p), vr::to_int(width * p));
}

}  // namespace

PYBIND11_MODULE(video_dit_adapter, m) {
    vn::Module mod(m, G);
    // Must precede the class definition, which takes its base from `G`.
    mod.import("veltix.algorithms.resampling.pipeline_adapter.pipeline_adapter", "PipelineAdapter");
    mod.import_module("torch", "torch");
    mod.import("torch.nn.functional", "interpolate");

    vn::Class cls(mod, "HunyuanHelper", py::make_tuple(G[VN_NAME("PipelineAdapter")]),
                  "Resampling adapter for HunyuanVideo pipelines: five-dimensional latents whose frame count is the "
                  "same at every stage, and the scheduler's shift raised by 2 at full resolution.");
    cls.def("__init__", {"self", "pipe", "sampling_mode", "valid_sampling_modes"},
            [](py::handle self, py::handle pipe, std::string sampling_mode, py::list valid_sampling_modes) {
                vr::init_base(G[VN_NAME("PipelineAdapter")], self, pipe, sampling_mode, valid_sampling_modes,
                              py::int_(8));
                // Reads the scheduler from `self`, so the base's constructor has to run first. The
                // `shift` stored here is the unraised value from which each re-timing starts.
                vr::take_shift(self);
            })
        .def(
            "generate_first_latent", {"self", "scale_factor", "generator", "kwargs"},
            [](py::handle self, double scale_factor, py::handle generator, py::handle kwargs) {
                // Supplies only the dtype; its size is the pipeline's own and is not used for the
                // draw.
                py::object incoming = vn::getitem(kwargs, VN_NAME("hidden_states"));
                vr::refuse_batches(kwargs, "video");
                // Returns nothing: the result is left in `self.latent`, where `overwrite_kwargs`
                // picks it up at step 0.
                vr::draw_video_latent(self, scale_factor, generator, incoming.attr(VN_NAME("dtype")));
            },
            "Draw the run's first latent, for one video, at the resolution of `scale_factor`, in the dtype of "
            "the transformer's input.")
        .def(
            "overwrite_kwargs", {"self", "step", "scale_factor", "kwargs"},
            [](py::handle self, long long step, double, py::dict kwargs) {
                // At step 0 the drawn latent replaces the pipeline's, so `generate_first_latent`
                // must have run before. Later steps keep the incoming tensor.
                py::object x = step == 0 ? py::object(self.attr(VN_NAME("latent")))
                                         : vn::getitem(kwargs, VN_NAME("hidden_states"));
                // `x` is passed twice because the helper takes batch and dtype from one argument
                // and stores the other as `hidden_states`; here both are the same tensor.
                return vr::put_latent_and_timestep(self, step, kwargs, x, x);
            },
            "The transformer's keywords at `step`: the first latent at step 0, and the scheduler's timestep.")
        .def(
            "scale", {"self", "latent", "scale_factor", "scale_factor_next"},
            [](py::handle self, py::handle latent, double, double scale_factor_next) {
                // The size has three entries, frames included, but the frame count does not depend
                // on the scale, so only height and width are resampled. The `align_corners` flag
                // is left out.
                return vr::resize(G[VN_NAME("interpolate")], self, latent, scale_factor_next);
            },
            "`latent` resized to the latent grid of `scale_factor_next`.")
        .def("_get_latent_shape", {"self", "scale_factor"}, latent_shape,
             "(frames, height, width) of the latent at `scale_factor`.")
        .def("_get_video_shape", {"self", "scale_factor"}, video_shape,
             "(frames, height, width) of the video whose latent has the grid of `scale_factor`.");
    // Adds `change_scheduler_timesteps`, which works from the shift the constructor stored: a
    // configured 7 stays 7 below scale 1 and becomes 9 from scale 1 on.
    vr::def_shift_retiming(cls);
    vr::def_video_stage_check(cls);
    cls.finish();
}
