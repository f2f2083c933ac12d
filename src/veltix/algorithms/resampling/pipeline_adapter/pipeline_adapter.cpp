// PipelineAdapter: the per-pipeline-family side of resampling. The resampler does the family-independent
// work; an adapter knows how a family draws its first latent, which denoiser keywords carry the latent,
// positions and timestep, how a latent is resized and how the scheduler is re-timed for a resolution.
#include <string>
#include <utility>

#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

vn::Globals G;

constexpr const char* kInvalidMode = "Invalid sampling mode: ";
constexpr const char* kAvailableModes = ". Available modes: ";

// Membership is Python's `in` on the list as it is at the time of the call, so the match is exact
// and case counts. A failure raises ValueError naming both the mode and the list.
void validate_sampling_mode(py::handle self, const std::string& mode) {
    py::object valid = self.attr(VN_NAME("valid_sampling_modes"));
    py::str candidate(mode);
    if (!vn::contains(valid, candidate)) vn::raise(PyExc_ValueError, kInvalidMode + mode + kAvailableModes + vn::repr_of(valid));
}

// Parameters of a pipeline's `prepare_latents` that give a run's geometry, and the attributes they set.
constexpr std::pair<const char*, const char*> kGeometry[] = {{"height", "h"}, {"width", "w"}, {"num_frames", "f"}};

// The geometry keyword `key` of a pipeline call, None when absent.
py::object geometry(vn::Kwargs kwargs, py::handle key) {
    // The lookup gives a borrowed handle, null when the key is absent; the object returned owns
    // its own reference. A keyword given as None and a missing one come out the same.
    py::handle value = kwargs.get(key);
    return value ? py::reinterpret_borrow<py::object>(value) : py::object(py::none());
}

}  // namespace

PYBIND11_MODULE(pipeline_adapter, m) {
    vn::Module mod(m, G);
    py::object abc = mod.import("abc", "ABC");
    mod.import_module("torch", "torch");

    // The base keeps the run's state (`h`, `w`, `f`, `num_steps`, `latent`) and leaves to
    // subclasses what depends on a latent's layout. A run begins with `reset`, which takes the
    // requested sizes; `_take_pipeline_geometry` corrects them from what the pipeline prepares.
    // The remaining hooks have neutral defaults that return their input or do nothing, so a
    // subclass overrides just those its layout needs.
    vn::Class(mod, "PipelineAdapter", py::make_tuple(abc),
              "Family-specific operations of resampling for one pipeline: the first latent, the denoiser's "
              "keyword arguments, resizing a latent and re-timing the scheduler.")
        .def("__init__",
             {"self", "pipe", "sampling_mode", "valid_sampling_modes", vn::opt("spatial_scaling_factor", 8.0),
              vn::opt("temporal_scaling_factor", 4.0)},
             [](py::handle self, py::handle pipe, std::string sampling_mode, py::list valid_sampling_modes,
                double spatial_scaling_factor, double temporal_scaling_factor) {
                 // This assignment goes through the weak property declared at the end of the
                 // class, so the adapter does not keep the pipeline alive; whoever uses the
                 // adapter must hold the pipeline.
                 self.attr(VN_NAME("pipe")) = pipe;
                 // Read once, at construction: a scheduler put on the pipeline later is not picked
                 // up by this adapter. It is held weakly too, so it lives only as long as
                 // something else owns it.
                 self.attr(VN_NAME("scheduler")) = pipe.attr(VN_NAME("scheduler"));
                 self.attr(VN_NAME("h")) = py::none();
                 self.attr(VN_NAME("w")) = py::none();
                 self.attr(VN_NAME("f")) = py::none();
                 self.attr(VN_NAME("num_steps")) = py::none();
                 // Must be set before the validation on the next line, which reads it. As the list
                 // is shared, modes the caller adds or removes later change what `set_params`
                 // accepts.
                 self.attr(VN_NAME("valid_sampling_modes")) = valid_sampling_modes;  // the caller's list itself
                 // Goes through `self`, so a subclass's own validation applies. A refused mode
                 // raises here, before `sampling_mode` exists on the adapter.
                 vn::call_method(self, VN_NAME("_validate_sampling_mode"), py::str(sampling_mode));
                 self.attr(VN_NAME("sampling_mode")) = py::str(sampling_mode);
                 // Image pixels per grid cell along a side. The default is 8; adapters that work
                 // on packed tokens of 2 x 2 cells pass 16 instead.
                 self.attr(VN_NAME("spatial_scaling_factor")) = py::float_(spatial_scaling_factor);
                 self.attr(VN_NAME("temporal_scaling_factor")) = py::float_(temporal_scaling_factor);
                 self.attr(VN_NAME("latent")) = py::none();
             })
        .def_property(
            "timesteps",
            [](py::handle self) -> py::object {
                // Nothing is cached, because `change_scheduler_timesteps` can replace the schedule
                // between stages and a stored copy would then give the old times.
                return self.attr(VN_NAME("scheduler")).attr(VN_NAME("timesteps"));
            },
            "The scheduler's current timesteps, read at every access.")
        .def_abstract(
            "generate_first_latent", {"self", "scale_factor", "generator", "kwargs"},
            [](py::handle, double, py::handle, py::handle) { vn::raise_bare(PyExc_NotImplementedError); },
            "Build the run's first latent at the resolution of `scale_factor` and store it in `latent`.")
        .def_abstract(
            "overwrite_kwargs", {"self", "step", "scale_factor", "kwargs"},
            [](py::handle, long long, double, py::dict) -> py::object {
                // An override that calls up to this body gets the same NotImplementedError; there
                // is no shared work here to reuse.
                vn::raise_bare(PyExc_NotImplementedError);
            },
            "The keyword arguments to call the denoiser with at `step`, at the resolution of `scale_factor`.")
        .def_abstract(
            "scale", {"self", "latent", "scale_factor", "scale_factor_next"},
            [](py::handle, py::handle, double, double) -> py::object { vn::raise_bare(PyExc_NotImplementedError); },
            "`latent` resampled from the resolution of `scale_factor` to that of `scale_factor_next`.")
        .def_abstract(
            "change_scheduler_timesteps", {"self", "scale_factor"},
            [](py::handle, double) { vn::raise_bare(PyExc_NotImplementedError); },
            "Re-time the scheduler for a run at the resolution of `scale_factor`.")
        .def(
            "reset", {"self", vn::varargs(), vn::varkw()},
            [](py::handle self, vn::Varargs, vn::Kwargs kwargs) {
                // Keywords alone are read; positional arguments are ignored here. A size not given
                // becomes None, which also clears the previous run's value, and stays so until
                // `_take_pipeline_geometry` supplies one.
                self.attr(VN_NAME("h")) = geometry(kwargs, VN_NAME("height"));
                self.attr(VN_NAME("w")) = geometry(kwargs, VN_NAME("width"));
                self.attr(VN_NAME("f")) = geometry(kwargs, VN_NAME("num_frames"));
                // `kGeometry` has no entry for the step count, so unlike the sizes it is not
                // corrected later from the `prepare_latents` call.
                self.attr(VN_NAME("num_steps")) = geometry(kwargs, VN_NAME("num_inference_steps"));
                // Drops the adapter's reference to the old tensor, so its memory can be released
                // before the new run draws its own.
                self.attr(VN_NAME("latent")) = py::none();
            },
            "Take the geometry of a new pipeline call and forget the previous run's latent.")
        .def("_validate_sampling_mode", {"self", "sampling_mode"},
             [](py::handle self, std::string sampling_mode) { validate_sampling_mode(self, sampling_mode); })
        .def(
            "set_params", {"self", vn::varkw()},
            [](py::handle self, vn::Kwargs kwargs) {
                // Without the key the current mode is validated and stored again. That changes
                // nothing unless the shared list of valid modes has changed since, in which case
                // this call can raise.
                py::handle given = kwargs.get(VN_NAME("sampling_mode"));
                py::object mode = given ? py::reinterpret_borrow<py::object>(given)
                                        : py::object(self.attr(VN_NAME("sampling_mode")));
                // Validation comes before the assignment, so a refused mode leaves the previous
                // one in force.
                vn::call_method(self, VN_NAME("_validate_sampling_mode"), mode);
                self.attr(VN_NAME("sampling_mode")) = mode;
            },
            "Change `sampling_mode`; other keys are ignored.")
        .def(
            "extract_noise_pred", {"self", "backbone_output", "latent", "scale_factor"},
            [](py::handle, py::handle backbone_output, py::handle, double) { return backbone_output; },
            "The noise prediction for the scheduler, taken from what reached the scheduler step.")
        .def(
            "generate_noise", {"self", "latent", "scale_factor"},
            [](py::handle, py::handle latent, double) {
                // A fresh generator seeded with 0 at every call: equal latents get equal noise.
                py::object torch = G[VN_NAME("torch")];
                py::object device = latent.attr(VN_NAME("device"));
                py::object dtype = latent.attr(VN_NAME("dtype"));
                py::object shape = latent.attr(VN_NAME("shape"));
                // Created on the latent's device because torch refuses a generator from another
                // device. Using a private generator also leaves the global random state untouched.
                py::object generator =
                    vn::call_kw(torch.attr(VN_NAME("Generator")), {}, {{VN_NAME("device"), device}});
                vn::call_method(generator, VN_NAME("manual_seed"), py::int_(0));
                // The latent's values play no part: two latents of the same shape, dtype and
                // device get identical noise, even at different steps of a run.
                return vn::call_kw(torch.attr(VN_NAME("randn")), {shape},
                                   {{VN_NAME("generator"), generator}, {VN_NAME("dtype"), dtype},
                                    {VN_NAME("device"), device}});
            },
            "Standard normal noise of the latent's shape, dtype and device, always from seed 0.")
        .def(
            "_take_pipeline_geometry", {"self", "arguments"},
            [](py::handle self, py::dict arguments) {
                // A pipeline may rescale or round the requested size: what it prepares is what runs.
                for (const auto& [key, name] : kGeometry) {
                    // A parameter the pipeline does not have leaves the attribute as `reset` set
                    // it, whereas one passed as None overwrites it. If 1000 was requested and the
                    // pipeline prepares 992, `h` becomes 992 and later stage sizes follow from
                    // that.
                    py::object value = vn::dict_get(arguments, py::str(key));
                    if (value) self.attr(name) = value;
                }
            },
            "Take the run's geometry from the pipeline's own `prepare_latents` call (its arguments bound by "
            "name): \"height\", \"width\" and \"num_frames\", where it has them.")
        .def(
            "_check_stage", {"self", "scale_factor"}, [](py::handle, double) {},
            "Refuse a stage that the run's geometry cannot serve at `scale_factor`; this base knows no sizes.")
        .def(
            "_unseen_call_arguments", {"self", "arguments"}, [](py::handle, py::dict) -> py::object { return py::none(); },
            "What a run needs of the pipeline call's own arguments beyond what its `prepare_latents` call "
            "shows (`arguments`), as words for an error; None when nothing.")
        .def(
            "pad_scheduler_args", {"self", "scale_factor", "args"},
            [](py::handle, double, py::handle args) { return args; },
            "The scheduler step's arguments in the scheduler's shape.")
        .def(
            "unpad_scheduler_args", {"self", "scale_factor", "args"},
            [](py::handle, double, py::handle args) { return args; },
            "The scheduler step's arguments in the adapter's working shape.")
        // The resampler that holds the adapter is held by the pipeline: the adapter refers to it weakly.
        .def_required_weak_ref("pipe", "The pipeline the adapter was made for (held weakly).")
        .def_required_weak_ref("scheduler", "That pipeline's scheduler (held weakly).")
        .finish();
}
