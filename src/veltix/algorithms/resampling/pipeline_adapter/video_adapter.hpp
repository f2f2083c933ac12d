// What the video adapters (Wan text-to-video, Wan image-to-video, HunyuanVideo) share, and the size
// arithmetic and batch check that the Qwen-Image adapter uses too.
//
// Video latents are [B, C, F, H, W]; between stages only H and W change. The scheduler is re-timed by its
// flow shift: the configured shift below full resolution, that shift plus 2 at full resolution, always for
// the run's full number of steps. Nothing here holds a module's state: functions that need an imported
// name (the adapter base, torch's `interpolate`) are handed it by the calling module, which reads it from
// its own globals at call time.
#pragma once

#include <cmath>
#include <string>

#include "adapter_common.hpp"
#include "veltix/native/native.hpp"

namespace veltix::resampling {
namespace py = pybind11;
namespace vn = veltix::native;

inline constexpr const char* kNoShiftEntry =
    " has no \"shift\" setting: resampling re-times the scheduler through its flow shift. Use a "
    "FlowMatchEulerDiscreteScheduler.";
inline constexpr const char* kNoSetShift =
    " has no `set_shift`: resampling re-times the scheduler through its flow shift. Use a "
    "FlowMatchEulerDiscreteScheduler.";
inline constexpr const char* kSecondTransformer =
    "Resampling does not support Wan pipelines with a second transformer (`transformer_2`): its steps would "
    "run on the pipeline's own timesteps and latent sizes.";

// ---------------------------------------------------------------------------------------------
// Sizes: plain arithmetic on doubles, with Python's semantics

// `a // b` for floats, as the interpreter computes it (not floor(a / b), which can round up to the next
// integer first).
inline double floordiv(double a, double b) {
    if (b == 0.0) vn::raise(PyExc_ZeroDivisionError, "float floor division by zero");
    double mod = std::fmod(a, b);
    double div = (a - mod) / b;
    if (mod != 0.0) {
        if ((b < 0) != (mod < 0)) div -= 1.0;
    }
    if (div == 0.0) return std::copysign(0.0, a / b);
    double floored = std::floor(div);
    if (div - floored > 0.5) floored += 1.0;
    return floored;
}

// int(d): any finite double as an exact Python int; Python's errors for infinities and NaN.
inline py::int_ to_int(double d) { return py::int_(py::float_(d)); }

// An attribute of the adapter read as a double (`h`, `w`, `f`, the scaling factors).
inline double number(py::handle self, py::handle name, const char* what) {
    return vn::expect_float(self.attr(name), what);
}

// Latent cells along one side: 2 * ((side * s) // (2 * p)), always even.
inline double latent_side(double side, double s, double p) { return 2.0 * floordiv(side * s, 2.0 * p); }
// Pixels along one side handed to `prepare_latents`: (2 * p) * ((side * s) // (2 * p)).
inline double video_side(double side, double s, double p) { return (2.0 * p) * floordiv(side * s, 2.0 * p); }

// Wan's latent and video grids. Wan pipelines round the frame count to 4 * (f // 4) + 1 themselves, so a
// video of f frames has f // 4 + 1 latent frames; (f - 1) // 4 + 1 would lose one for multiples of 4.
inline py::tuple wan_latent_shape(py::handle self, double s) {
    const double f = number(self, VN_NAME("f"), "f");
    const double p = number(self, VN_NAME("spatial_scaling_factor"), "spatial_scaling_factor");
    const double t = number(self, VN_NAME("temporal_scaling_factor"), "temporal_scaling_factor");
    return py::make_tuple(to_int(floordiv(f, t) + 1.0),
                          to_int(latent_side(number(self, VN_NAME("h"), "h"), s, p)),
                          to_int(latent_side(number(self, VN_NAME("w"), "w"), s, p)));
}

inline py::tuple wan_video_shape(py::handle self, double s) {
    const double f = number(self, VN_NAME("f"), "f");
    const double p = number(self, VN_NAME("spatial_scaling_factor"), "spatial_scaling_factor");
    const double t = number(self, VN_NAME("temporal_scaling_factor"), "temporal_scaling_factor");
    return py::make_tuple(to_int(floordiv(f, t) * t + 1.0),
                          to_int(video_side(number(self, VN_NAME("h"), "h"), s, p)),
                          to_int(video_side(number(self, VN_NAME("w"), "w"), s, p)));
}

// ---------------------------------------------------------------------------------------------
// Construction

// The base's construction with the adapter's spatial factor (the temporal one stays 4).
inline void init_base(py::handle base, py::handle self, py::handle pipe, const std::string& sampling_mode,
                      py::handle valid_sampling_modes, py::handle spatial_scaling_factor) {
    vn::call_kw(base.attr(VN_NAME("__init__")), {self, pipe, py::str(sampling_mode), valid_sampling_modes},
                {{VN_NAME("spatial_scaling_factor"), spatial_scaling_factor}});
}

// Wan 2.2 experts: the resampler wraps `transformer` only, so `transformer_2` would get the pipeline's
// full-size latent on timesteps that were never re-timed.
inline void refuse_second_transformer(py::handle pipe) {
    if (vn::hasattr(pipe, VN_NAME("transformer_2")) && !pipe.attr(VN_NAME("transformer_2")).is_none())
        vn::raise(PyExc_ValueError, kSecondTransformer);
}

// The configured flow shift, stored as `shift`; a scheduler that cannot be re-timed by shift is refused
// here rather than failing at the first stage change.
inline void take_shift(py::handle self) {
    py::object scheduler = self.attr(VN_NAME("scheduler"));
    py::object shift = vn::call_method(scheduler.attr(VN_NAME("config")), VN_NAME("get"), VN_NAME("shift"));
    const std::string name = py::str(py::type::handle_of(scheduler).attr("__name__")).cast<std::string>();
    if (shift.is_none()) vn::raise(PyExc_ValueError, name + kNoShiftEntry);
    if (!vn::hasattr(scheduler, VN_NAME("set_shift"))) vn::raise(PyExc_ValueError, name + kNoSetShift);
    vn::set(self, VN_NAME("shift"), shift);
}

// ---------------------------------------------------------------------------------------------
// Run operations

// Resampling draws the latent of one video (one image); a call that makes more would silently lose
// them or fail deep in the pipeline. `kwargs` is the denoiser call's: its latent has the call's batch.
inline void refuse_batches(py::handle kwargs, const char* what) {
    py::object latent = vn::dict_get(kwargs, VN_NAME("hidden_states"));
    if (!latent) return;
    py::object batch = vn::getitem(latent.attr(VN_NAME("shape")), 0LL);
    if (vn::compare(batch, py::int_(1), Py_EQ)) return;
    refuse_outputs(what, vn::str_of(batch));
}

// The configured shift below full resolution, shift + 2 from scale 1 on (NaN too), then the run's
// timesteps for it. The stage's shift lives on in the timesteps only: the scheduler gets its own shift
// setting back, or every later run of the pipeline, resampled or not (after `disable`), would be timed
// with the last stage's shift.
inline void retime_by_shift(py::handle self, double scale_factor) {
    py::object scheduler = self.attr(VN_NAME("scheduler"));
    py::object own = vn::hasattr(scheduler, VN_NAME("shift")) ? py::object(scheduler.attr(VN_NAME("shift")))
                                                              : py::object();
    py::object shift = self.attr(VN_NAME("shift"));
    try {
        if (scale_factor < 1.0)
            vn::call_method(scheduler, VN_NAME("set_shift"), shift);
        else
            vn::call_method(scheduler, VN_NAME("set_shift"), py::object(shift + py::int_(2)));
        vn::call_method_kw(scheduler, VN_NAME("set_timesteps"), {self.attr(VN_NAME("num_steps"))},
                           {{VN_NAME("device"), self.attr(VN_NAME("pipe")).attr(VN_NAME("_execution_device"))}});
    } catch (py::error_already_set&) {
        if (own) vn::call_method(scheduler, VN_NAME("set_shift"), own);
        throw;
    }
    if (own) vn::call_method(scheduler, VN_NAME("set_shift"), own);
}

// kwargs["hidden_states"] = x and, when the scheduler holds timesteps, kwargs["timestep"] = the
// scheduler's timestep of `step` (undivided) as a vector of x's batch in x's dtype.
inline py::dict put_latent_and_timestep(py::handle self, long long step, py::dict kwargs, py::handle x,
                                        py::handle hidden_states) {
    py::object batch = vn::getitem(x.attr(VN_NAME("shape")), 0LL);
    vn::setitem(kwargs, VN_NAME("hidden_states"), hidden_states);
    py::object timesteps = self.attr(VN_NAME("timesteps"));
    if (!timesteps.is_none()) {
        py::object t = vn::call_method(vn::getitem(timesteps, step), VN_NAME("expand"), batch);
        vn::setitem(kwargs, VN_NAME("timestep"), vn::call_method(t, VN_NAME("to"), x.attr(VN_NAME("dtype"))));
    }
    return kwargs;
}

// The stage's latent grid as the instance resolves it (a subclass may redefine the shape helpers).
inline py::tuple shape_of(py::handle self, py::handle method, double scale_factor, Py_ssize_t n) {
    return vn::unpack(vn::call_method(self, method, py::float_(scale_factor)), n);
}

// `latent` resized to the latent grid of `scale_factor_next` by torch's `interpolate`; with
// `align_corners_false`, modes that take the flag get it as False.
inline py::object resize(py::handle interpolate, py::handle self, py::handle latent, double scale_factor_next,
                         bool align_corners_false = false) {
    py::tuple size = shape_of(self, VN_NAME("_get_latent_shape"), scale_factor_next, 3);
    py::object mode = self.attr(VN_NAME("sampling_mode"));
    if (align_corners_false) {
        const std::string name = vn::str_of(mode);
        if (name != "area" && name != "nearest")
            return vn::call_kw(interpolate, {latent},
                               {{VN_NAME("size"), size}, {VN_NAME("mode"), mode},
                                {VN_NAME("align_corners"), py::bool_(false)}});
    }
    return vn::call_kw(interpolate, {latent}, {{VN_NAME("size"), size}, {VN_NAME("mode"), mode}});
}

// The first latent of a text-to-video run: the pipeline's own `prepare_latents` for one video of the
// stage's size, with the transformer's input channels, in `dtype`, drawn with `generator`.
inline void draw_video_latent(py::handle self, double scale_factor, py::handle generator, py::handle dtype) {
    py::tuple video = shape_of(self, VN_NAME("_get_video_shape"), scale_factor, 3);
    py::object pipe = self.attr(VN_NAME("pipe"));
    py::object channels = pipe.attr(VN_NAME("transformer")).attr(VN_NAME("config")).attr(VN_NAME("in_channels"));
    py::object latent = vn::call_method(pipe, VN_NAME("prepare_latents"), py::int_(1), channels, video[1], video[2],
                                        video[0], dtype, pipe.attr(VN_NAME("_execution_device")), generator,
                                        py::none());
    vn::set(self, VN_NAME("latent"), latent);
}

// Members the video adapters define alike.
inline vn::Class& def_shift_retiming(vn::Class& cls) {
    return cls.def(
        "change_scheduler_timesteps", {"self", "scale_factor"},
        [](py::handle self, double scale_factor) { retime_by_shift(self, scale_factor); },
        "Re-time the scheduler for a stage at `scale_factor`: the configured shift below full resolution, the "
        "shift plus 2 at full resolution.");
}

inline vn::Class& def_video_stage_check(vn::Class& cls) {
    return cls.def(
        "_check_stage", {"self", "scale_factor"},
        [](py::handle self, double scale_factor) {
            check_stage_grid(self, scale_factor, "video", "latent cells (frames x height x width)");
        },
        "Refuse a stage whose latent would have no cell a side.");
}

inline vn::Class& def_wan_shapes(vn::Class& cls) {
    return cls
        .def(
            "_get_latent_shape", {"self", "scale_factor"},
            [](py::handle self, double scale_factor) { return wan_latent_shape(self, scale_factor); },
            "(frames, height, width) of the latent at `scale_factor`.")
        .def(
            "_get_video_shape", {"self", "scale_factor"},
            [](py::handle self, double scale_factor) { return wan_video_shape(self, scale_factor); },
            "(frames, height, width) of the video whose latent has the grid of `scale_factor`.");
}

}  // namespace veltix::resampling
