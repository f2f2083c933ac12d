// What the image pipeline adapters (FLUX, FLUX Kontext, HiDream) share: stage sizes, the flow-matching
// re-timing, position ids, the denoiser's timestep, the resize of a packed latent and the
// refusal of batches. Each adapter module includes this header and passes its own globals' objects in;
// nothing here keeps Python state.
#pragma once

#include <cmath>
#include <string>
#include <utility>

#include "adapter_common.hpp"
#include "veltix/native/native.hpp"

namespace veltix::resampling {
namespace py = pybind11;
namespace vn = veltix::native;


// Python's floor division of two floats (`a // b`), bit for bit.
inline double floor_div(double a, double b) {
    if (b == 0.0) vn::raise(PyExc_ZeroDivisionError, "float floor division by zero");
    double mod = std::fmod(a, b);
    double div = (a - mod) / b;
    if (mod != 0.0 && ((b < 0) != (mod < 0))) div -= 1.0;
    if (div == 0.0) return std::copysign(0.0, a / b);
    double floored = std::floor(div);
    if (div - floored > 0.5) floored += 1.0;
    return floored;
}

// Whole cells of `divisor` pixels along a side of `length` pixels at scale `s`: the product is formed in
// double precision and truncated toward zero before the floor division, so 1440 * 0.7 = 1007.99.. loses
// one pixel. `length` is the adapter's attribute as it stands: None fails with Python's TypeError.
inline double side_cells(py::handle length, double s, double divisor) {
    py::object product = py::reinterpret_borrow<py::object>(length) * py::float_(s);
    return floor_div(std::trunc(vn::expect_float(product, "length")), divisor);
}

// int(x) of a double holding a whole number (OverflowError for an infinity, as Python's int()).
inline py::int_ whole(double x) { return py::int_(py::float_(x)); }

// Pixels per latent cell (or per token) along a side.
inline double spatial_factor(py::handle self) {
    return vn::expect_float(self.attr(VN_NAME("spatial_scaling_factor")), "spatial_scaling_factor");
}

// Whole cells of `divisor` pixels along both sides of the lengths held in `h_name` and `w_name` at scale s.
inline std::pair<double, double> cell_sides(py::handle self, py::handle h_name, py::handle w_name, double s, double divisor) {
    const double rows = side_cells(self.attr(h_name), s, divisor);
    return {rows, side_cells(self.attr(w_name), s, divisor)};
}

// (int(factor * rows), int(factor * columns))
inline py::tuple as_ints(std::pair<double, double> sides, double factor = 1.0) {
    return py::make_tuple(whole(factor * sides.first), whole(factor * sides.second));
}

// `value // divisor` as Python computes it (ints stay exact at any size).
inline py::object floordiv(py::handle value, long long divisor) {
    py::object out = value.attr("__floordiv__")(divisor);
    if (out.is(py::handle(Py_NotImplemented)))
        vn::raise(PyExc_TypeError, "unsupported operand type(s) for //: '" +
                                       std::string(Py_TYPE(value.ptr())->tp_name) + "' and 'int'");
    return out;
}

// The latent channel count of a packed-token pipeline: its denoiser's `in_channels` // 4.
inline py::object packed_channels(py::handle pipe) {
    return floordiv(pipe.attr(VN_NAME("transformer")).attr(VN_NAME("config")).attr(VN_NAME("in_channels")), 4);
}

// Re-times a flow-matching scheduler for a stage of `seq_len` tokens: the same `num_steps` sigmas from 1.0
// down to 1/`num_steps` at every stage, and the shift `mu` of the stage's size.
inline void retime_with_shift(py::handle self, py::handle numpy, py::object seq_len) {
    py::object num_steps = self.attr(VN_NAME("num_steps"));
    py::object sigmas = vn::call(numpy.attr(VN_NAME("linspace")), py::float_(1.0), py::int_(1) / num_steps, num_steps);
    py::object mu = vn::call_method(self, VN_NAME("_calculate_shift"), seq_len);
    py::object pipe = self.attr(VN_NAME("pipe"));
    vn::call_method_kw(self.attr(VN_NAME("scheduler")), VN_NAME("set_timesteps"), {num_steps},
                       {{VN_NAME("device"), pipe.attr(VN_NAME("_execution_device"))},
                        {VN_NAME("sigmas"), sigmas},
                        {VN_NAME("mu"), mu}});
}

// The scheduler's timestep of `step` for a denoiser input like `like`: one entry per batch row, in its dtype.
inline py::object stage_timestep(py::handle self, long long step, py::handle like) {
    py::object t = vn::getitem(self.attr(VN_NAME("timesteps")), step);
    py::object rows = vn::getitem(like.attr(VN_NAME("shape")), 0LL);
    return vn::call_method(vn::call_method(t, VN_NAME("expand"), rows), VN_NAME("to"), like.attr(VN_NAME("dtype")));
}

// Position ids of an h x w token grid in row-major order: rows (bs, row, column), bfloat16, on `device`.
inline py::object image_ids(py::handle torch, vn::Int h, vn::Int w, vn::Int bs, py::handle device) {
    py::object bf16 = torch.attr(VN_NAME("bfloat16"));
    py::object arange = torch.attr(VN_NAME("arange"));
    py::object ys = vn::call_kw(arange, {h.obj}, {{VN_NAME("device"), device}, {VN_NAME("dtype"), bf16}});
    py::object xs = vn::call_kw(arange, {w.obj}, {{VN_NAME("device"), device}, {VN_NAME("dtype"), bf16}});
    py::tuple grids = vn::unpack(
        vn::call_kw(torch.attr(VN_NAME("meshgrid")), {ys, xs}, {{VN_NAME("indexing"), py::str("ij")}}), 2);
    py::object batch = vn::call(torch.attr(VN_NAME("full_like")), grids[0], py::float_(py::reinterpret_borrow<py::object>(bs.obj)));
    py::object stacked =
        vn::call_kw(torch.attr(VN_NAME("stack")), {py::make_tuple(batch, grids[0], grids[1])}, {{VN_NAME("dim"), py::int_(-1)}});
    return vn::call_method(stacked, VN_NAME("reshape"), py::int_(-1), py::int_(3));
}

// A packed latent of a `height` x `width` pixel image resampled to a rows x columns token grid: unpacked
// with the pipeline's own helper, resized with `interpolate` in the adapter's mode, packed again.
inline py::object resize_packed(py::handle self, py::handle interpolate, py::handle latent, py::handle height,
                                py::handle width, py::handle vae_scale_factor, py::handle rows, py::handle columns) {
    py::object pipe = self.attr(VN_NAME("pipe"));
    py::object bs = vn::getitem(latent.attr(VN_NAME("shape")), 0LL);
    py::object unpacked = vn::call_method(pipe, VN_NAME("_unpack_latents"), latent, height, width, vae_scale_factor);
    py::object cell_rows = py::int_(2) * py::reinterpret_borrow<py::object>(rows);
    py::object cell_columns = py::int_(2) * py::reinterpret_borrow<py::object>(columns);
    py::object resized = vn::call_kw(interpolate, {unpacked},
                                     {{VN_NAME("size"), py::make_tuple(cell_rows, cell_columns)},
                                      {VN_NAME("mode"), self.attr(VN_NAME("sampling_mode"))}});
    return vn::call_method(pipe, VN_NAME("_pack_latents"), resized, bs, packed_channels(pipe), cell_rows, cell_columns);
}

// The first latent is drawn for one image: a call that makes more (several prompts, several images per
// prompt) is refused before anything is drawn. `rows_per_image` is 2 where guidance doubles the batch.
// Nothing is checked when the denoiser call carries no latent (its absence fails later, as a missing key).
inline void refuse_batches(py::handle kwargs, long long rows_per_image) {
    if (!vn::contains(kwargs, VN_NAME("hidden_states"))) return;
    py::object hidden = vn::getitem(kwargs, VN_NAME("hidden_states"));
    const long long rows = vn::expect_int(vn::getitem(hidden.attr(VN_NAME("shape")), 0LL), "batch size");
    const long long images = rows / rows_per_image;
    if (images > 1) refuse_outputs("image", std::to_string(images));
}

// The base constructor, with the family's pixels per latent cell (or per token) by keyword.
inline void init_adapter(py::handle base, py::handle self, py::handle pipe, const std::string& sampling_mode,
                         py::handle valid_sampling_modes, py::handle spatial_scaling_factor) {
    vn::call_kw(base.attr(VN_NAME("__init__")), {self, pipe, py::str(sampling_mode), valid_sampling_modes},
                {{VN_NAME("spatial_scaling_factor"), spatial_scaling_factor}});
}

// The base `reset` with the same arguments.
inline void base_reset(py::handle base, py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    vn::call_with(base.attr(VN_NAME("reset")), vn::concat(py::make_tuple(self), args.tuple()), kwargs.dict());
}

// Members the packed-token adapters (FLUX, FLUX Kontext) define alike. `G` is the defining module's
// globals, which hold numpy as "np", torch and FlowMatchEulerDiscreteScheduler.

template <vn::Globals& G>
void def_shift_retiming(vn::Class& cls) {
    cls.def(
        "change_scheduler_timesteps", {"self", "scale_factor"},
        [](py::handle self, double scale_factor) {
            if (!vn::isinstance(self.attr(VN_NAME("scheduler")), G[VN_NAME("FlowMatchEulerDiscreteScheduler")])) return;
            // The shift follows the generated image's tokens alone.
            py::tuple grid = vn::unpack(vn::call_method(self, VN_NAME("_get_latent_shape"), py::float_(scale_factor)), 2);
            retime_with_shift(self, G[VN_NAME("np")], py::object(grid[0]) * py::object(grid[1]));
        },
        "Re-time a flow-matching scheduler for the stage; other schedulers keep their timesteps.");
}

inline void def_token_shift(vn::Class& cls) {
    cls.def(
        "_calculate_shift", {"self", "seq_len"},
        [](py::handle self, vn::Int seq_len) { return linear_shift(self.attr(VN_NAME("scheduler")), seq_len.obj); },
        "The schedule shift `mu` for `seq_len` tokens.");
}

template <vn::Globals& G>
void def_make_image_ids(vn::Class& cls) {
    cls.def_staticmethod(
        "_make_image_ids", {"h", "w", vn::opt("bs", 1), vn::opt("device", "cuda:0")},
        [](vn::Int h, vn::Int w, vn::Int bs, py::handle device) { return image_ids(G[VN_NAME("torch")], h, w, bs, device); },
        "Position ids (bs, row, column) of an h x w token grid, bfloat16.");
}

}  // namespace veltix::resampling
