// FluxKontextHelper: resampling for FLUX Kontext pipelines, which edit a reference image or, without one,
// generate from the prompt alone. The transformer's input is the target's packed tokens followed by the
// reference's, with position ids of group 0 and group 1 in the same order. The adapter keeps both at the
// current stage's size: the true sizes come from the pipeline's ids at the first denoiser call, the
// reference is encoded afresh at the first stage and later resampled from the pipeline's full-size tokens.
// Its geometry is fixed: VAE factor 8, 16 pixels per token.
#include "image_adapter.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vr = veltix::resampling;

namespace {

// Filled by the imports at the head of the module body; the helpers look names up at call time, so
// a name used through `G` must be imported there.
vn::Globals G;

constexpr long long kVaeScaleFactor = 8;
// A token covers 2 x 2 latent cells of 8 pixels each, hence 16. The constructor also hands this
// value to the base as the adapter's spatial factor.
constexpr long long kPixelsPerToken = 16;
constexpr const char* kCallReference = "the call's reference image";

// Tokens along both sides of an image of the lengths held in `h_name`, `w_name` at scale s.
std::pair<double, double> token_grid(py::handle self, py::handle h_name, py::handle w_name, double s) {
    // The sides stay doubles here; the shape methods below turn them into integers through
    // `as_ints`, with or without the factor.
    return vr::cell_sides(self, h_name, w_name, s, vr::spatial_factor(self));
}

py::slice all() { return py::slice(py::none(), py::none(), py::none()); }

// ids[:, column]
py::object id_column(py::handle ids, long long column) { return vn::getitem(ids, py::make_tuple(all(), column)); }

// Where column 0 of the ids (the group) equals `group`.
py::object group_mask(py::handle ids, long long group) {
    // The result holds one boolean per token, so it can select rows of the ids as well as
    // positions along the token axis of the packed tokens.
    return vn::call_method(id_column(ids, 0), VN_NAME("eq"), py::int_(group));
}

// Full pixel height and width of a group's grid: (largest row + 1, largest column + 1), 16 per token.
std::pair<py::object, py::object> group_size(py::handle self, py::handle ids, long long group) {
    // Rows of other groups must go first, or the larger of the two images would decide both sizes.
    // If the group has no rows, the selection is empty and `max` below raises.
    py::object rows = vn::getitem(ids, group_mask(ids, group));
    py::float_ f(vr::spatial_factor(self));
    auto side = [&](long long column) {
        py::object last = vn::call_method(id_column(rows, column), VN_NAME("max"));
        // Positions count from 0, so the largest is one short of the side: a last row of 63 gives
        // (63 + 1) * 16 = 1024 pixels. The conversion to int also brings the value out of the
        // tensor.
        return py::object(py::int_((last + py::int_(1)) * f));
    };
    py::object height = side(1);
    return {height, side(2)};
}

// Position ids of a rows x columns grid on `device`, with the group column set to `group`.
py::object group_ids(py::handle self, py::handle rows, py::handle columns, py::handle device, long long group) {
    py::object ids = vn::call_method_kw(self, VN_NAME("_make_image_ids"), {rows, columns}, {{VN_NAME("device"), device}});
    // Written in place through the column view, so `ids` itself carries the group. This value is
    // what later tells target tokens from reference tokens.
    vn::call_method(id_column(ids, 0), VN_NAME("fill_"), py::int_(group));
    return ids;
}

py::object cat(py::handle first, py::handle second, long long dim) {
    // Packed tokens are joined along dimension 1, behind the batch axis; ids have no batch axis
    // and are joined along dimension 0.
    return vn::call_kw(G[VN_NAME("torch")].attr(VN_NAME("cat")), {py::make_tuple(first, second)},
                       {{VN_NAME("dim"), py::int_(dim)}});
}

// The call's reference image: the keyword "image", else the positional argument that binds to the
// pipeline's `image` parameter. Only the positional arguments are bound: the completed keywords carry
// entries (num_frames) that this pipeline does not declare. Arguments that do not bind are the
// pipeline's to report.
py::object reference_image(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    // A keyword given as None is still a present handle, so `image=None` ends the search here and
    // makes the run a text-to-image one.
    if (py::handle given = kwargs.get(VN_NAME("image"))) return py::reinterpret_borrow<py::object>(given);
    if (args.empty()) return py::none();
    py::object pipe = self.attr(VN_NAME("pipe"));
    py::object call = py::type::handle_of(pipe).attr(VN_NAME("__call__"));  // the class's: the instance's may be a wrapper
    // Taken from the class, the signature still lists `self`, which is why `pipe` is put in front
    // of the positional arguments for binding.
    py::object signature = vn::call(G[VN_NAME("inspect")].attr(VN_NAME("signature")), call);
    py::object bound;
    try {
        // A partial bind accepts missing parameters, so a prompt passed by keyword does no harm.
        // If `image` is the pipeline's first parameter, `pipe(img)` binds `pipe` to `self` and
        // `img` to `image`.
        bound = vn::call_with(signature.attr(VN_NAME("bind_partial")), vn::concat(py::make_tuple(pipe), args.tuple()),
                              py::handle());
    } catch (py::error_already_set& e) {
        // A TypeError is how `bind_partial` reports arguments that do not fit; errors of other
        // kinds are passed on.
        if (!e.matches(PyExc_TypeError)) throw;
        return py::none();
    }
    // `arguments` holds just what was bound, without defaults, so a call that gave no image
    // positionally finds nothing here and yields None.
    py::object found = vn::dict_get(bound.attr(VN_NAME("arguments")), VN_NAME("image"));
    return found ? found : py::object(py::none());
}

// What a run starts without, cleared in this order.
constexpr const char* kRunAttributes[] = {"latent_model_input", "latent_ids", "image_latent",   "scaled_image_latent",
                                          "image_h",            "image_w",    "image_latent_h", "image_latent_w"};

}  // namespace

PYBIND11_MODULE(kontext_adapter, m) {
    vn::Module mod(m, G);
    mod.import("typing", "Any");
    mod.import("typing", "Dict");
    mod.import("typing", "Tuple");
    mod.import_module("numpy", "np");
    mod.import_module("torch", "torch");
    mod.import_module("inspect", "inspect");
    mod.import("diffusers", "FlowMatchEulerDiscreteScheduler");
    mod.import("torch.nn.functional", "interpolate");
    py::object base = mod.import("veltix.algorithms.resampling.pipeline_adapter.pipeline_adapter", "PipelineAdapter");

    // A run starts with `reset`, which decides between edit and text-to-image; the other methods
    // branch on that flag. `_take_pipeline_geometry` then fills in the sizes that `_check_stage`
    // needs. `generate_first_latent` must come before `overwrite_kwargs` at step 0, which sends
    // the input it stored. Between stages `scale` returns the new target but also replaces the
    // stored reference tokens and their grid, which the next `overwrite_kwargs` reads, so skipping
    // it would leave the reference at the old size.
    vn::Class cls(mod, "FluxKontextHelper", py::make_tuple(base),
                  "Resampling adapter for FLUX Kontext pipelines: target tokens followed by the reference image's "
                  "tokens, both kept at the current stage's size.");
    cls.def("__init__", {"self", "pipe", "sampling_mode", "valid_sampling_modes"},
            [](py::handle self, py::handle pipe, std::string sampling_mode, py::list valid_sampling_modes) {
                vr::init_adapter(G[VN_NAME("PipelineAdapter")], self, pipe, sampling_mode, valid_sampling_modes,
                                 py::int_(kPixelsPerToken));
                // None stands for "not known yet", and `_check_stage` tests `image_h` for it.
                // `image` and `text_to_image` are not in this list; `reset` assigns them.
                for (const char* name : {"image_latent", "scaled_image_latent", "latent_model_input", "image_h",
                                         "image_w", "image_latent_h", "image_latent_w", "latent_ids"})
                    self.attr(name) = py::none();
            })
        .def(
            "generate_first_latent", {"self", "scale_factor", "generator", "kwargs"},
            [](py::handle self, double scale_factor, py::handle generator, py::handle kwargs) {
                // Comes before any state is written, since the `prepare_latents` call below asks
                // for a batch of exactly 1.
                vr::refuse_batches(kwargs, 1);
                py::float_ s(scale_factor);
                // The pipeline's own ids tell the true sizes: it may have rescaled the requested ones.
                py::object img_ids = vn::dict_get(kwargs, VN_NAME("img_ids"));
                // With the ids missing, None makes the indexing in `group_size` fail as an
                // ordinary Python error rather than on a null handle.
                if (!img_ids) img_ids = py::none();
                // `h` and `w` must be set before `_get_image_shape` is called below, because it
                // computes the stage's size from them.
                auto [h, w] = group_size(self, img_ids, 0);
                self.attr(VN_NAME("h")) = h;
                self.attr(VN_NAME("w")) = w;
                py::object pipe = self.attr(VN_NAME("pipe"));
                py::object reference = py::none();
                if (!vn::truthy(self.attr(VN_NAME("text_to_image")))) {
                    // Likewise needed before `_get_image_latent_shape`. The reference has its own
                    // size, which may differ from the target's.
                    auto [image_h, image_w] = group_size(self, img_ids, 1);
                    self.attr(VN_NAME("image_h")) = image_h;
                    self.attr(VN_NAME("image_w")) = image_w;
                    py::object hidden = vn::dict_get(kwargs, VN_NAME("hidden_states"));
                    if (!hidden) hidden = py::none();
                    // Ids and tokens share one order, so the mask over id rows also selects
                    // tokens: with 4096 target and 4096 reference tokens it keeps the last 4096.
                    // Boolean indexing copies, so the saved tokens do not share memory with the
                    // pipeline's input. `scale` resamples from them at each later stage.
                    self.attr(VN_NAME("image_latent")) = vn::getitem(hidden, py::make_tuple(all(), group_mask(img_ids, 1)));
                    py::tuple grid = vn::unpack(vn::call_method(self, VN_NAME("_get_image_latent_shape"), s), 2);
                    // Kept beside the tokens because `overwrite_kwargs` builds the reference's
                    // position ids from this grid; the two must change together.
                    self.attr(VN_NAME("image_latent_h")) = grid[0];
                    self.attr(VN_NAME("image_latent_w")) = grid[1];
                    // The caller's image, resized afresh to the first stage's reference size.
                    const double f = vr::spatial_factor(self);
                    // Going back from whole tokens keeps the sides multiples of the factor: 32
                    // rows at 16 pixels give 512. The encoded reference then has exactly the token
                    // count its ids will describe.
                    py::int_ height = vr::whole(f * vn::expect_float(grid[0], "image_latent_h"));
                    py::int_ width = vr::whole(f * vn::expect_float(grid[1], "image_latent_w"));
                    py::object processor = pipe.attr(VN_NAME("image_processor"));
                    py::object resized = vn::call_method(processor, VN_NAME("resize"), self.attr(VN_NAME("image")), height, width);
                    // In a text-to-image run this block is skipped and `reference` stays None,
                    // which tells `prepare_latents` that there is no image to encode.
                    reference = vn::call_method(processor, VN_NAME("preprocess"), resized, height, width);
                }
                py::tuple size = vn::unpack(vn::call_method(self, VN_NAME("_get_image_shape"), s), 2);
                py::object prompt_embeds = vn::getitem(kwargs, VN_NAME("encoder_hidden_states"));
                // The arguments are positional, so their order must match the pipeline's method:
                // image, batch size, channels, height, width, dtype, device, generator, latents.
                // The closing None leaves the drawing of the noise to the pipeline.
                py::object prepared = vn::call_method(
                    pipe, VN_NAME("prepare_latents"), reference, py::int_(1), vr::packed_channels(pipe), size[0], size[1],
                    prompt_embeds.attr(VN_NAME("dtype")), pipe.attr(VN_NAME("_execution_device")), generator, py::none());
                py::tuple latents = vn::unpack(prepared, 4);  // target, reference, and their ids (dropped)
                py::object latent = latents[0];
                // `latent` holds the target alone, while `latent_model_input` is what the
                // transformer gets at step 0, reference included.
                self.attr(VN_NAME("latent")) = latent;
                if (vn::truthy(self.attr(VN_NAME("text_to_image")))) {
                    self.attr(VN_NAME("latent_model_input")) = latent;
                } else {
                    // The target goes first: `extract_noise_pred` and `overwrite_kwargs` both find
                    // it by cutting a prefix, and the ids are joined in the same order.
                    self.attr(VN_NAME("latent_model_input")) = cat(latent, latents[1], 1);
                    // From step 1 on these tokens are appended to the target, until `scale`
                    // replaces them for another stage.
                    self.attr(VN_NAME("scaled_image_latent")) = latents[1];
                }
            },
            "Read the run's true sizes from the pipeline's ids, keep its full-size reference tokens and draw the "
            "first latent (with the reference encoded at the stage's size) for one image.")
        .def(
            "overwrite_kwargs", {"self", "step", "scale_factor", "kwargs"},
            [](py::handle self, long long step, double scale_factor, py::dict kwargs) -> py::object {
                // Held before the key is overwritten, because its target tokens, device and other
                // properties are still needed below.
                py::object incoming = vn::getitem(kwargs, VN_NAME("hidden_states"));
                py::tuple grid = vn::unpack(vn::call_method(self, VN_NAME("_get_latent_shape"), py::float_(scale_factor)), 2);
                const bool text_to_image = vn::truthy(self.attr(VN_NAME("text_to_image")));
                if (step == 0) {
                    // At step 0 the pipeline passes its own full-size input, which does not fit
                    // the stage, so the whole of it is replaced by the one stored by
                    // `generate_first_latent`.
                    vn::setitem(kwargs, VN_NAME("hidden_states"), self.attr(VN_NAME("latent_model_input")));
                } else {
                    // The pipeline's current target tokens; the reference it appends is replaced by the stage's.
                    py::object tokens = py::object(grid[0]) * py::object(grid[1]);
                    // A stage of 32 x 32 tokens takes the first 1024. Counting from the front
                    // works whatever the length of the reference that follows.
                    py::object latent = vn::getitem(incoming, py::make_tuple(all(), py::slice(py::none(), tokens, py::none()), all()));
                    self.attr(VN_NAME("latent")) = latent;
                    vn::setitem(kwargs, VN_NAME("hidden_states"),
                                text_to_image ? latent : cat(latent, self.attr(VN_NAME("scaled_image_latent")), 1));
                }
                py::object device = incoming.attr(VN_NAME("device"));
                // The ids are rebuilt at every step because those the pipeline passes describe its
                // full-size grids. Their number must equal the number of tokens sent.
                py::object ids = group_ids(self, grid[0], grid[1], device, 0);
                if (!text_to_image)
                    ids = cat(ids, group_ids(self, self.attr(VN_NAME("image_latent_h")), self.attr(VN_NAME("image_latent_w")), device, 1), 0);
                vn::setitem(kwargs, VN_NAME("img_ids"), ids);
                // The schedule counts up to 1000 and the transformer takes a fraction of it: 500
                // becomes 0.5.
                vn::setitem(kwargs, VN_NAME("timestep"), vr::stage_timestep(self, step, incoming) / py::int_(1000));
                // The caller's dict is changed in place and returned, not copied.
                return kwargs;
            },
            "The denoiser's keywords for this step: target then reference tokens of the stage, their ids and "
            "the timestep.")
        .def(
            "scale", {"self", "latent", "scale_factor", "scale_factor_next"},
            [](py::handle self, py::handle latent, double scale_factor, double scale_factor_next) {
                py::int_ vae_scale_factor(kVaeScaleFactor);
                py::object interpolate = G[VN_NAME("interpolate")];
                if (!vn::truthy(self.attr(VN_NAME("text_to_image")))) {
                    // An exact comparison: a factor just below 1.0 still resamples, and only 1.0
                    // itself takes the stored tokens unchanged.
                    if (scale_factor_next != 1.0) {
                        // Always from the full-size tokens, never from the previous stage's.
                        py::tuple grid = vn::unpack(
                            vn::call_method(self, VN_NAME("_get_image_latent_shape"), py::float_(scale_factor_next)), 2);
                        // The source size is the full `image_h` x `image_w`, matching the
                        // full-size tokens. Starting there at each stage keeps interpolation
                        // losses from adding up.
                        self.attr(VN_NAME("scaled_image_latent")) = vr::resize_packed(
                            self, interpolate, self.attr(VN_NAME("image_latent")), self.attr(VN_NAME("image_h")),
                            self.attr(VN_NAME("image_w")), vae_scale_factor, grid[0], grid[1]);
                        self.attr(VN_NAME("image_latent_h")) = grid[0];
                        self.attr(VN_NAME("image_latent_w")) = grid[1];
                    } else {
                        // Full resolution: the pipeline's own reference tokens, exactly.
                        self.attr(VN_NAME("scaled_image_latent")) = self.attr(VN_NAME("image_latent"));
                        // Undoes the multiplication by 16 in `group_size`: a height of 1024 gives
                        // 64 rows, the grid of the pipeline's own reference tokens.
                        self.attr(VN_NAME("image_latent_h")) = vr::floordiv(self.attr(VN_NAME("image_h")), kPixelsPerToken);
                        self.attr(VN_NAME("image_latent_w")) = vr::floordiv(self.attr(VN_NAME("image_w")), kPixelsPerToken);
                    }
                }
                py::tuple size = vn::unpack(vn::call_method(self, VN_NAME("_get_image_shape"), py::float_(scale_factor)), 2);
                py::tuple next = vn::unpack(vn::call_method(self, VN_NAME("_get_latent_shape"), py::float_(scale_factor_next)), 2);
                // The source size is given in pixels at the current scale and the destination in
                // tokens at the next one; swapping the two scales would misread the packed layout.
                return vr::resize_packed(self, interpolate, latent, size[0], size[1], vae_scale_factor, next[0], next[1]);
            },
            "The target latent resampled to the next stage; the reference follows it from its full-size tokens.");
    vr::def_shift_retiming<G>(cls);
    cls.def(
            "reset", {"self", vn::varargs(), vn::varkw()},
            [](py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
                // The base goes first and takes the requested sizes from the keywords. They are
                // provisional: `_take_pipeline_geometry` and `generate_first_latent` overwrite
                // them with what the pipeline really uses.
                vr::base_reset(G[VN_NAME("PipelineAdapter")], self, args, kwargs);
                py::object image = reference_image(self, args, kwargs);
                self.attr(VN_NAME("image")) = image;
                self.attr(VN_NAME("text_to_image")) = py::bool_(image.is_none());
                // Without this an edit's reference tokens and sizes would survive into the next
                // run, and `_check_stage` would test the new stage against the old image.
                for (const char* name : kRunAttributes) self.attr(name) = py::none();
            },
            "Start a run: the call's geometry and its reference image, if any.")
        .def(
            "extract_noise_pred", {"self", "backbone_output", "latent", "scale_factor"},
            [](py::handle, py::handle backbone_output, py::handle latent, double) {
                // `latent` holds target tokens alone, so its length is where the target ends: 1024
                // target tokens of a 2048-token output keep the first half. Without a reference
                // the lengths agree and nothing is cut.
                py::object tokens = vn::call_method(latent, VN_NAME("size"), py::int_(1));
                return vn::getitem(backbone_output, py::make_tuple(all(), py::slice(py::none(), tokens, py::none())));
            },
            "The denoiser's prediction for the target tokens; the reference's are cut off.")
        .def(
            "_get_image_shape", {"self", "scale_factor"},
            [](py::handle self, double scale_factor) {
                // The grid is computed first and then multiplied by the factor, so this size and
                // `_get_latent_shape` cannot disagree: 32 rows mean 512 pixels.
                return vr::as_ints(token_grid(self, VN_NAME("h"), VN_NAME("w"), scale_factor), vr::spatial_factor(self));
            },
            "(height, width) of the stage's target image in pixels: whole tokens.")
        .def(
            "_get_latent_shape", {"self", "scale_factor"},
            [](py::handle self, double scale_factor) {
                return vr::as_ints(token_grid(self, VN_NAME("h"), VN_NAME("w"), scale_factor));
            },
            "(rows, columns) of the stage's target token grid.");
    vr::def_token_shift(cls);
    cls.def(
        "_get_image_latent_shape", {"self", "scale_factor"},
        [](py::handle self, double scale_factor) {
            // Needs `image_h` and `image_w`, which stay None in a text-to-image run; callers check
            // for an edit first.
            return vr::as_ints(token_grid(self, VN_NAME("image_h"), VN_NAME("image_w"), scale_factor));
        },
        "(rows, columns) of the stage's reference token grid.");
    vr::def_make_image_ids<G>(cls);
    cls.def(
           "_take_pipeline_geometry", {"self", "arguments"},
           [](py::handle self, py::dict arguments) {
               // Called on the base class by name, since going through `self` would enter this
               // override again.
               vn::call(G[VN_NAME("PipelineAdapter")].attr(VN_NAME("_take_pipeline_geometry")), self, arguments);
               py::object image = vn::dict_get(arguments, VN_NAME("image"));
               // The null test matters: a missing key is not None, and would otherwise go on to
               // the shape lookup.
               if (!image || image.is_none()) return;
               // The pipeline's reference as it encodes it: pixels, or latents the caller passed as such.
               py::object shape = image.attr(VN_NAME("shape"));
               py::object pipe = self.attr(VN_NAME("pipe"));
               // Axis 1 is the channel axis. A tensor with as many channels as the latent space is
               // taken as already encoded, so its sides count latent cells, not pixels.
               const bool latents = vn::hasattr(pipe, VN_NAME("latent_channels")) &&
                                    vn::compare(vn::getitem(shape, 1LL), pipe.attr(VN_NAME("latent_channels")), Py_EQ);
               auto side = [&](long long axis) {
                   py::object cells = vn::getitem(shape, axis);
                   if (!latents) cells = vr::floordiv(cells, kVaeScaleFactor);
                   // Two cells make a token and an odd one is dropped: 1000 pixels are 125 cells,
                   // 62 tokens and so 992 pixels.
                   return py::object(py::int_(kPixelsPerToken) * vr::floordiv(cells, 2));
               };
               self.attr(VN_NAME("image_h")) = side(-2);
               self.attr(VN_NAME("image_w")) = side(-1);
           },
           "Take the run's target size and, in an edit, its reference's size from the pipeline's own "
           "`prepare_latents` call.")
        .def(
            "_check_stage", {"self", "scale_factor"},
            [](py::handle self, double scale_factor) {
                vr::check_stage_grid(self, scale_factor, "image", "tokens");
                // The reference's size may still be unknown when a stage is checked; then the
                // target check above is the whole test.
                if (vn::truthy(self.attr(VN_NAME("text_to_image"))) || self.attr(VN_NAME("image_h")).is_none()) return;
                py::object grid = vn::call_method(self, VN_NAME("_get_image_latent_shape"), py::float_(scale_factor));
                vr::refuse_empty_stage(scale_factor, grid, "reference image", self.attr(VN_NAME("image_h")),
                                       self.attr(VN_NAME("image_w")), "tokens");
            },
            "Refuse a stage whose target or reference token grid would be empty.")
        .def(
            "_unseen_call_arguments", {"self", "arguments"},
            [](py::handle, py::dict arguments) -> py::object {
                py::object image = vn::dict_get(arguments, VN_NAME("image"));
                // The null test comes first because a missing key would pass the None test and be
                // reported as an image.
                return image && !image.is_none() ? py::object(py::str(kCallReference)) : py::object(py::none());
            },
            "The call's reference image, in an edit: the first stage encodes it afresh from the caller's own "
            "image, which `prepare_latents` sees only as the pipeline has already resized it.");
    cls.finish();
}
