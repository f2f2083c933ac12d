// WanI2VHelper: resampling for Wan image-to-video pipelines.
//
// The transformer's input is the noisy latent (z_dim channels, z_dim being the VAE's) followed by an
// image condition on the same grid, which the pipeline's `prepare_latents` builds by encoding the input
// image (and the last frame's image, when one is given). The pipeline keeps its own latent and condition at
// full size for the whole run, so the adapter
// - keeps the call's images and encodes a condition at every stage's size,
// - at every transformer call after the first crops the pipeline's input to the stage's latent and puts
//   its own condition behind it,
// - lets the scheduler step on full-size tensors: its arguments are cropped to the stage's grid before the
//   resampler works on them and zero-padded back (content in the low-index corner) just before the step.
#include "video_adapter.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vr = veltix::resampling;

namespace {

vn::Globals G;

constexpr const char* kNoImage = "No image provided";
constexpr const char* kCallImage = "the call's input image";
constexpr const char* kExpandTimesteps =
    "Resampling does not support Wan image-to-video pipelines with `expand_timesteps` set: their image "
    "condition replaces the first latent frame instead of riding along as extra channels.";

py::object z_dim(py::handle self) {
    return self.attr(VN_NAME("pipe")).attr(VN_NAME("vae")).attr(VN_NAME("config")).attr(VN_NAME("z_dim"));
}

// The value of the pipeline-call argument `name` when it was passed by position; empty otherwise. The
// position is that of the parameter in the call method declared on the pipeline's class.
py::object by_position(py::handle pipe, vn::Varargs args, const char* name) {
    py::object inspect = G[VN_NAME("inspect")];
    py::object call = py::type::handle_of(pipe).attr(VN_NAME("__call__"));
    py::object parameters = inspect.attr("signature")(call).attr("parameters").attr("values")();
    py::object kinds = inspect.attr("Parameter");
    Py_ssize_t index = -1;  // `self` comes first
    for (py::handle parameter : parameters) {
        py::object kind = parameter.attr("kind");
        if (!kind.equal(kinds.attr("POSITIONAL_ONLY")) && !kind.equal(kinds.attr("POSITIONAL_OR_KEYWORD"))) break;
        if (index >= 0 && py::str(parameter.attr("name")).cast<std::string>() == name) {
            return index < args.size() ? py::reinterpret_borrow<py::object>(args[index]) : py::object();
        }
        ++index;
    }
    return py::object();
}

// An image of the call, preprocessed at `height` x `width` pixels, in float32 on the pipeline's device.
py::object pixels(py::handle pipe, py::handle image, py::handle height, py::handle width) {
    py::object processed = vn::call_method_kw(pipe.attr(VN_NAME("video_processor")), VN_NAME("preprocess"), {image},
                                              {{VN_NAME("height"), height}, {VN_NAME("width"), width}});
    return vn::call_method_kw(processed, VN_NAME("to"), {pipe.attr(VN_NAME("_execution_device"))},
                              {{VN_NAME("dtype"), G[VN_NAME("torch")].attr(VN_NAME("float32"))}});
}

// (noisy latent, condition) for one video at the stage of `scale_factor`, drawn with `generator` on
// `device`: the pipeline's own `prepare_latents` on the call's images resized to the stage.
py::tuple latent_and_condition(py::handle self, double scale_factor, py::handle device, py::handle generator) {
    py::tuple video = vr::shape_of(self, VN_NAME("_get_video_shape"), scale_factor, 3);
    py::object pipe = self.attr(VN_NAME("pipe"));
    py::object channels = z_dim(self);
    py::object image = pixels(pipe, self.attr(VN_NAME("image")), video[1], video[2]);
    py::object last = self.attr(VN_NAME("last_image"));
    py::object last_image = last.is_none() ? py::object(py::none()) : pixels(pipe, last, video[1], video[2]);
    py::object prepared =
        vn::call_method(pipe, VN_NAME("prepare_latents"), image, py::int_(1), channels, video[1], video[2], video[0],
                        G[VN_NAME("torch")].attr(VN_NAME("float32")), device, generator, py::none(), last_image);
    return vn::unpack(prepared, 2);
}

// [:, :z_dim, :frames, :height, :width]: the stage's latent in a full-size tensor.
py::tuple corner(py::handle z, const py::tuple& grid) {
    auto upto = [](py::handle stop) { return py::slice(py::none(), stop, py::none()); };
    return py::make_tuple(py::slice(py::none(), py::none(), py::none()), upto(z), upto(grid[0]), upto(grid[1]),
                          upto(grid[2]));
}

}  // namespace

PYBIND11_MODULE(wan_image_to_video, m) {
    vn::Module mod(m, G);
    mod.import("veltix.algorithms.resampling.pipeline_adapter.pipeline_adapter", "PipelineAdapter");
    mod.import_module("torch", "torch");
    mod.import("torch.nn.functional", "interpolate");
    mod.import_module("inspect", "inspect");

    vn::Class cls(mod, "WanI2VHelper", py::make_tuple(G[VN_NAME("PipelineAdapter")]),
                  "Resampling adapter for Wan image-to-video pipelines: the image condition is rebuilt at every "
                  "stage and the scheduler steps on zero-padded full-size tensors.");
    cls.def("__init__", {"self", "pipe", "sampling_mode", "valid_sampling_modes"},
            [](py::handle self, py::handle pipe, std::string sampling_mode, py::list valid_sampling_modes) {
                vr::init_base(G[VN_NAME("PipelineAdapter")], self, pipe, sampling_mode, valid_sampling_modes,
                              py::int_(8));
                vr::take_shift(self);
                vr::refuse_second_transformer(pipe);
                if (vn::hasattr(pipe, VN_NAME("config")) &&
                    vn::truthy(vn::call_method(pipe.attr(VN_NAME("config")), VN_NAME("get"),
                                               VN_NAME("expand_timesteps"))))
                    vn::raise(PyExc_ValueError, kExpandTimesteps);
            })
        .def(
            "reset", {"self", vn::varargs(), vn::varkw()},
            [](py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
                vn::call_with(G[VN_NAME("PipelineAdapter")].attr(VN_NAME("reset")),
                              vn::concat(py::make_tuple(self), args.tuple()), kwargs.dict());
                py::object image;
                if (args.size() > 0) {
                    image = py::reinterpret_borrow<py::object>(args[0]);  // a positional image wins
                } else if (py::handle given = kwargs.get(VN_NAME("image"))) {
                    image = py::reinterpret_borrow<py::object>(given);
                } else {
                    vn::raise(PyExc_ValueError, kNoImage);
                }
                py::object last = by_position(self.attr(VN_NAME("pipe")), args, "last_image");
                if (!last) {
                    py::handle given = kwargs.get(VN_NAME("last_image"));
                    last = given ? py::reinterpret_borrow<py::object>(given) : py::object(py::none());
                }
                vn::set(self, VN_NAME("image"), image);
                vn::set(self, VN_NAME("last_image"), last);
            },
            "Take the geometry and the images (the first frame's and, when given, the last frame's) of a new "
            "pipeline call.")
        .def(
            "generate_first_latent", {"self", "scale_factor", "generator", "kwargs"},
            [](py::handle self, double scale_factor, py::handle generator, py::handle kwargs) {
                vr::refuse_batches(kwargs, "video");
                py::object device = self.attr(VN_NAME("pipe")).attr(VN_NAME("_execution_device"));
                py::tuple prepared = latent_and_condition(self, scale_factor, device, generator);
                vn::set(self, VN_NAME("latent"), prepared[0]);
                vn::set(self, VN_NAME("condition"), prepared[1]);
            },
            "Draw the run's first latent, for one video, and encode its image condition at the resolution of "
            "`scale_factor`.")
        .def(
            "overwrite_kwargs", {"self", "step", "scale_factor", "kwargs"},
            [](py::handle self, long long step, double scale_factor, py::dict kwargs) {
                py::object x;
                if (step == 0) {
                    x = self.attr(VN_NAME("latent"));
                } else {
                    py::tuple grid = vr::shape_of(self, VN_NAME("_get_latent_shape"), scale_factor, 3);
                    x = vn::getitem(vn::getitem(kwargs, VN_NAME("hidden_states")), corner(z_dim(self), grid));
                }
                py::object torch = G[VN_NAME("torch")];
                py::object joined = vn::call_kw(torch.attr(VN_NAME("cat")),
                                                {py::make_tuple(x, self.attr(VN_NAME("condition")))},
                                                {{VN_NAME("dim"), py::int_(1)}});
                py::object dtype = self.attr(VN_NAME("pipe")).attr(VN_NAME("transformer")).attr(VN_NAME("dtype"));
                joined = vn::call_method(joined, VN_NAME("to"), dtype);
                return vr::put_latent_and_timestep(self, step, kwargs, x, joined);
            },
            "The transformer's keywords at `step`: the stage's latent (the first latent at step 0) with the "
            "stage's image condition behind it, and the scheduler's timestep.")
        .def(
            "scale", {"self", "latent", "scale_factor", "scale_factor_next"},
            [](py::handle self, py::handle latent, double, double scale_factor_next) {
                return vr::resize(G[VN_NAME("interpolate")], self, latent, scale_factor_next, true);
            },
            "`latent` resized to the latent grid of `scale_factor_next` (corners not aligned).")
        .def(
            "generate_noise", {"self", "latent", "scale_factor"},
            [](py::handle self, py::handle latent, double scale_factor) {
                // Seeded alike at every call, as the base's noise, and drawn by the pipeline so that the
                // condition of the next stage comes with it.
                py::object device = latent.attr(VN_NAME("device"));
                py::object generator =
                    vn::call_kw(G[VN_NAME("torch")].attr(VN_NAME("Generator")), {}, {{VN_NAME("device"), device}});
                vn::call_method(generator, VN_NAME("manual_seed"), py::int_(0));
                py::tuple prepared = latent_and_condition(self, scale_factor, device, generator);
                vn::set(self, VN_NAME("condition"), prepared[1]);
                return py::object(prepared[0]);
            },
            "Noise for the stage of `scale_factor`, always from seed 0; the image condition becomes that "
            "stage's.")
        .def(
            "pad_scheduler_args", {"self", "scale_factor", "args"},
            [](py::handle self, double scale_factor, py::handle args) {
                py::tuple values = vn::unpack(args, 3);
                py::object z = z_dim(self);
                py::tuple full = vr::shape_of(self, VN_NAME("_get_latent_shape"), 1.0, 3);
                py::tuple region = corner(z, vr::shape_of(self, VN_NAME("_get_latent_shape"), scale_factor, 3));
                py::tuple size = vn::concat(py::make_tuple(py::int_(1), z), full);
                py::object noise_pred = vn::call_method(values[0], VN_NAME("new_zeros"), size);
                vn::setitem(noise_pred, region, values[0]);
                py::object sample = vn::call_method(values[2], VN_NAME("new_zeros"), size);
                vn::setitem(sample, region, vn::getitem(values[2], region));
                return py::make_tuple(noise_pred, values[1], sample);
            },
            "The scheduler's arguments on the full-size grid: zeros, with the stage's content in the low corner.")
        .def(
            "unpad_scheduler_args", {"self", "scale_factor", "args"},
            [](py::handle self, double scale_factor, py::handle args) {
                py::tuple values = vn::unpack(args, 3);
                py::tuple grid = vr::shape_of(self, VN_NAME("_get_latent_shape"), scale_factor, 3);
                py::tuple region = corner(z_dim(self), grid);
                return py::make_tuple(vn::getitem(values[0], region), values[1], vn::getitem(values[2], region));
            },
            "The scheduler's arguments cropped to the latent grid of `scale_factor` (views, not copies).")
        .def(
            "_unseen_call_arguments", {"self", "arguments"},
            [](py::handle, py::dict) { return py::str(kCallImage); },
            "The call's images: every stage encodes them afresh at its own size, and `prepare_latents` sees "
            "them only as the pipeline has already resized them.");
    vr::def_shift_retiming(cls);
    vr::def_wan_shapes(cls);
    vr::def_video_stage_check(cls);
    cls.finish();
}
