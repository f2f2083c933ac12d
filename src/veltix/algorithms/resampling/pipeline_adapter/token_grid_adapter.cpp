// QwenHelper: resampling for Qwen-Image pipelines. The transformer takes a packed latent [B, N, 4 * C]
// whose N tokens lie on a grid of 16 x 16-pixel cells, with the grid's size passed beside it as
// "img_shapes". Packing stays the pipeline's own work: the adapter resizes only the unpacked latent. The
// scheduler is re-timed with the resolution-dependent shift of the stage's token count.
#include <cmath>

#include "video_adapter.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vr = veltix::resampling;

namespace {

// Filled by the imports in the module body; the methods read it when they are called.
vn::Globals G;

// A double, so the cell arithmetic below stays in floating point until `to_int`. It equals two
// latent cells of `kVaeFactor` pixels.
constexpr double kCell = 16.0;           // image pixels per token along a side
constexpr long long kVaeFactor = 8;      // image pixels per latent cell, as `_unpack_latents` takes it

// Token rows or columns of a side at scale s: int(side * s) // 16.
double cells(double side, double s) {
    // The scaled side is cut to whole pixels before the division, as Python's `int` does: 1000 at
    // 0.5 gives 500 pixels, then 500 / 16 = 31.25 and so 31 cells.
    const double pixels = std::trunc(side * s);
    // The converted value is dropped on purpose; the call is there for its error, which must come
    // before the floor below.
    vr::to_int(pixels);  // int(): Python's errors for an infinite or NaN size
    return std::floor(pixels / kCell);
}

// Rows come from `h` and columns from `w`, so both must be numbers by now: `reset` or the
// pipeline's own geometry has to have set them.
py::tuple latent_shape(py::handle self, double s) {
    return py::make_tuple(vr::to_int(cells(vr::number(self, VN_NAME("h"), "h"), s)),
                          vr::to_int(cells(vr::number(self, VN_NAME("w"), "w"), s)));
}

py::tuple image_shape(py::handle self, double s) {
    // Built from the cell count, not from the scaled side, so the size is a multiple of 16: 500
    // pixels hold 31 cells and become 496. The pipeline then packs exactly the grid that
    // `latent_shape` reports.
    return py::make_tuple(vr::to_int(kCell * cells(vr::number(self, VN_NAME("h"), "h"), s)),
                          vr::to_int(kCell * cells(vr::number(self, VN_NAME("w"), "w"), s)));
}

py::object latent_channels(py::handle pipe) {
    py::object in_channels = pipe.attr(VN_NAME("transformer")).attr(VN_NAME("config")).attr(VN_NAME("in_channels"));
    // Packing folds each 2 x 2 block of latent cells into the channel axis, so the transformer
    // sees four times the latent's channels: 64 inputs mean 16 latent channels.
    return in_channels.attr("__floordiv__")(py::int_(4));
}

}  // namespace

PYBIND11_MODULE(token_grid_adapter, m) {
    vn::Module mod(m, G);
    // Has to run before the class below is created, since its base is looked up in `G`.
    mod.import("veltix.algorithms.resampling.pipeline_adapter.pipeline_adapter", "PipelineAdapter");
    mod.import_module("numpy", "numpy");
    mod.import_module("torch", "torch");
    mod.import("torch.nn.functional", "interpolate");
    mod.import("diffusers", "FlowMatchEulerDiscreteScheduler");

    // `generate_first_latent` draws the noise and stores it, and `overwrite_kwargs` swaps it in at
    // step 0; afterwards the pipeline's own latent is passed on with a new grid and timestep.
    // `scale` and `change_scheduler_timesteps` serve a change of stage: the first resizes the
    // latent, the second replaces the timesteps that `overwrite_kwargs` then reads. The sizes in
    // these methods come from the two shape methods, which keeps token counts and grids in step.
    vn::Class(mod, "QwenHelper", py::make_tuple(G[VN_NAME("PipelineAdapter")]),
              "Resampling adapter for Qwen-Image pipelines: packed token latents on a grid of 16-pixel cells, "
              "the grid's size in \"img_shapes\" and a resolution-dependent scheduler shift.")
        .def("__init__", {"self", "pipe", "sampling_mode", "valid_sampling_modes"},
             [](py::handle self, py::handle pipe, std::string sampling_mode, py::list valid_sampling_modes) {
                 vr::init_base(G[VN_NAME("PipelineAdapter")], self, pipe, sampling_mode, valid_sampling_modes,
                               py::int_(16));
             })
        .def(
            "generate_first_latent", {"self", "scale_factor", "generator", "kwargs"},
            [](py::handle self, double scale_factor, py::handle generator, py::handle kwargs) {
                // Refused before anything is drawn, because the call below asks for a batch of 1.
                vr::refuse_batches(kwargs, "image");
                py::tuple image = vr::shape_of(self, VN_NAME("_get_image_shape"), scale_factor, 2);
                py::object prompt_embeds = vn::getitem(kwargs, VN_NAME("encoder_hidden_states"));
                py::object pipe = self.attr(VN_NAME("pipe"));
                // The arguments are positional and must follow the pipeline's order: batch size,
                // channels, height, width, dtype, device, generator, latents. The final None makes
                // the pipeline draw fresh noise.
                py::object latent =
                    vn::call_method(pipe, VN_NAME("prepare_latents"), py::int_(1), latent_channels(pipe), image[0],
                                    image[1], prompt_embeds.attr(VN_NAME("dtype")),
                                    pipe.attr(VN_NAME("_execution_device")), generator, py::none());
                vn::set(self, VN_NAME("latent"), latent);
            },
            "Draw the run's first latent, for one image, at the resolution of `scale_factor`, in the dtype of "
            "the prompt embeddings.")
        .def(
            "overwrite_kwargs", {"self", "step", "scale_factor", "kwargs"},
            [](py::handle self, long long step, double scale_factor, py::dict kwargs) {
                // Fetched before step 0 replaces the key, since its batch size and dtype are used
                // for the timestep below.
                py::object incoming = vn::getitem(kwargs, VN_NAME("hidden_states"));
                // Later steps need no replacement: the incoming tokens are already the run's
                // current latent at the stage's size.
                if (step == 0) vn::setitem(kwargs, VN_NAME("hidden_states"), self.attr(VN_NAME("latent")));
                py::tuple grid = vr::shape_of(self, VN_NAME("_get_latent_shape"), scale_factor, 2);
                py::list img_shapes;
                // One frame, then rows and columns in tokens. Their product must equal the number
                // of tokens sent, or the transformer's positions would not match them.
                img_shapes.append(py::make_tuple(py::int_(1), grid[0], grid[1]));
                vn::setitem(kwargs, VN_NAME("img_shapes"), img_shapes);
                py::object batch = vn::getitem(incoming.attr(VN_NAME("shape")), 0LL);
                // `timesteps` is read from the scheduler at each access, so `step` indexes the
                // schedule as last re-timed.
                py::object t = vn::getitem(self.attr(VN_NAME("timesteps")), step);
                // The schedule's entry is a scalar; expanding gives one value for each image in
                // the batch.
                t = vn::call_method(t, VN_NAME("expand"), batch);
                t = vn::call_method(t, VN_NAME("to"), incoming.attr(VN_NAME("dtype")));
                // The scheduler counts up to 1000 and the transformer takes the fraction: 500
                // becomes 0.5.
                vn::setitem(kwargs, VN_NAME("timestep"), py::object(t / py::int_(1000)));
                return kwargs;
            },
            "The transformer's keywords at `step`: the first latent at step 0, the stage's grid in "
            "\"img_shapes\", and the scheduler's timestep over 1000.")
        .def(
            "scale", {"self", "latent", "scale_factor", "scale_factor_next"},
            [](py::handle self, py::handle latent, double scale_factor, double scale_factor_next) {
                // The old stage is needed in pixels, for unpacking, and the new one in tokens, for
                // the target size.
                py::tuple image = vr::shape_of(self, VN_NAME("_get_image_shape"), scale_factor, 2);
                py::tuple next = vr::shape_of(self, VN_NAME("_get_latent_shape"), scale_factor_next, 2);
                py::object pipe = self.attr(VN_NAME("pipe"));
                py::object batch = vn::getitem(latent.attr(VN_NAME("shape")), 0LL);
                py::object unpacked = vn::call_method(pipe, VN_NAME("_unpack_latents"), latent, image[0], image[1],
                                                      py::int_(kVaeFactor));
                // The unpacked latent has a frame axis of length 1 at position 2. Without it the
                // tensor is four-dimensional, as two-dimensional modes such as bilinear require.
                unpacked = vn::call_method(unpacked, VN_NAME("squeeze"), py::int_(2));
                // A token spans two latent cells along a side, so 31 rows of tokens need 62 rows
                // of cells. The doubling keeps both sides even, which packing in 2 x 2 blocks
                // requires.
                py::object rows = py::int_(2) * py::object(next[0]);
                py::object columns = py::int_(2) * py::object(next[1]);
                py::object resized = vn::call_kw(G[VN_NAME("interpolate")], {unpacked},
                                                 {{VN_NAME("size"), py::make_tuple(rows, columns)},
                                                  {VN_NAME("mode"), self.attr(VN_NAME("sampling_mode"))}});
                resized = vn::call_method(resized, VN_NAME("unsqueeze"), py::int_(2));
                // The height and width here are in latent cells, unlike the pixels that
                // `_unpack_latents` takes. The frame axis was put back just above to restore the
                // layout that came out of unpacking.
                return vn::call_method(pipe, VN_NAME("_pack_latents"), resized, batch, latent_channels(pipe), rows,
                                       columns);
            },
            "The packed `latent` of the stage at `scale_factor` resized to the grid of `scale_factor_next`.")
        .def(
            "change_scheduler_timesteps", {"self", "scale_factor"},
            [](py::handle self, double scale_factor) {
                py::object scheduler = self.attr(VN_NAME("scheduler"));
                // A different scheduler is left untouched, as the `sigmas` and `mu` arguments
                // below belong to the flow-matching one.
                if (!vn::isinstance(scheduler, G[VN_NAME("FlowMatchEulerDiscreteScheduler")])) return;
                py::tuple grid = vr::shape_of(self, VN_NAME("_get_latent_shape"), scale_factor, 2);
                py::object seq_len = py::object(grid[0]) * py::object(grid[1]);
                py::object num_steps = self.attr(VN_NAME("num_steps"));
                // Needs the run's step count: None or 0 fails at this division, before the
                // scheduler is changed.
                py::object last_sigma = py::int_(1) / num_steps;
                // Evenly spaced from 1 down to 1 / steps: four steps give 1, 0.75, 0.5 and 0.25.
                // The stage alters `mu` alone, so these values are the same at each scale.
                py::object sigmas = G[VN_NAME("numpy")].attr("linspace")(py::float_(1.0), last_sigma, num_steps);
                // The token count drives the shift: a 31 x 31 grid passes 961. The call goes
                // through `self`, so a subclass can supply its own formula.
                py::object mu = vn::call_method(self, VN_NAME("_calculate_shift"), seq_len);
                // Replaces the scheduler's timesteps in place while keeping their number, so step
                // indices of the run stay valid.
                vn::call_method_kw(scheduler, VN_NAME("set_timesteps"), {num_steps},
                                   {{VN_NAME("device"), self.attr(VN_NAME("pipe")).attr(VN_NAME("_execution_device"))},
                                    {VN_NAME("sigmas"), sigmas},
                                    {VN_NAME("mu"), mu}});
            },
            "Re-time a flow-matching scheduler for a stage at `scale_factor`: the run's sigmas with the shift of "
            "the stage's token count. Other schedulers keep their timesteps.")
        .def("_get_image_shape", {"self", "scale_factor"}, image_shape,
             "(height, width) in pixels of the image at `scale_factor`.")
        .def("_get_latent_shape", {"self", "scale_factor"}, latent_shape,
             "(rows, columns) of the token grid at `scale_factor`.")
        .def(
            "_calculate_shift", {"self", "seq_len"},
            [](py::handle self, vn::Int seq_len) { return vr::linear_shift(self.attr(VN_NAME("scheduler")), seq_len.obj); },
            "The schedule shift `mu` for `seq_len` tokens.")
        .def(
            "_check_stage", {"self", "scale_factor"},
            [](py::handle self, double scale_factor) { vr::check_stage_grid(self, scale_factor, "image", "tokens"); },
            "Refuse a stage whose token grid would be empty.")
        .finish();
}
