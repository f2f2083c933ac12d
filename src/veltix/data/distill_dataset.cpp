// Distillation data: a teacher pipeline's runs recorded call by call (the latent each denoiser call
// received and the latent it returned), stored one sample file per caption and served as train,
// validation and test sets.
//
// On disk: "parameters.json" (the teacher's extra call arguments and the data set's seed) and the folders
// "train", "val" and "test" of "<index>.pt" files, each holding {"caption", "inputs", "outputs", "seed"}.
// Files are written under a temporary name and renamed into place, so an interrupted recording never
// leaves a partial file that a resumed recording would take as finished.
#include <string>

#include "../algorithms/recovery/finetuners/diffusers/latent_location.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vt = veltix::training;

namespace {

// Python objects the helpers look up by name while they run. The module block at the end fills it
// through `mod`, so a name used with `G[...]` has to be imported or defined there.
vn::Globals G;

constexpr const char* kNoDenoiser = "Could not find a denoiser in the pipeline.";
constexpr const char* kPrepareOnce = "prepare_distillation_dataset() can only be called once.";
constexpr const char* kSampleOnce = "prepare_one_sample() can only be called once.";
constexpr const char* kSeedHead = "Seed must be an integer, but got ";
constexpr const char* kSeedTail = " from the parameters.json file.";
constexpr const char* kParameters = "parameters.json";
// The order is part of the data format: it fixes which derived seed each subset gets and the
// positions 0, 1 and 2 by which the constructor picks names and folders. Each string is also a
// folder name and the head of a caption loader's method name.
constexpr const char* kSubsets[] = {"train", "val", "test"};
// Seeds are drawn uniformly from [0, 2**32 - 1).
constexpr long long kSeedHigh = 4294967295LL;

constexpr const char* kRecorderDoc =
    "Records the latent input and the latent output of every call of a pipeline's denoiser.\n\n"
    "`enable()` replaces the denoiser's `forward` on the instance, `disable()` puts it back. Call "
    "`new_sample()` before each new sample and take the recorded run with `get_sample()`.";
constexpr const char* kDatasetDoc =
    "One subset folder of a distillation data set: item i is the sample file `filenames[i]`, read anew on every "
    "access as (caption, inputs, outputs, seed).";
constexpr const char* kDataModuleDoc =
    "Records a teacher pipeline's denoiser inputs and outputs for every caption of a caption data module into "
    "`save_path`, then serves them as train, validation and test sets.\n\n"
    "Sample files already on disk are kept, so an interrupted recording resumes where it stopped and ends with "
    "the same data set.";

py::object torch_attr(py::handle name) { return G[VN_NAME("torch")].attr(name); }

// Builds a new generator on every call, so two generators made from the same seed give the same
// stream and drawing from one does not disturb the other.
py::object seeded_generator(py::handle seed) {
    py::object generator = vn::call(torch_attr(VN_NAME("Generator")));
    vn::call_method(generator, VN_NAME("manual_seed"), seed);
    return generator;
}

// Each call advances `generator`, so the number and order of calls decide the later seeds. None
// draws from torch's default generator, which only the choice of a new data set seed does.
py::object draw_seed(py::handle generator) { return vn::call(G[VN_NAME("_get_random_seed")], generator); }

// ---------------------------------------------------------------------------------------------
// The recorder

void recorder_init(py::handle self, py::handle pipeline) {
    // Only the first of the two results, the denoiser itself, is used here; None in that place
    // means that nothing was found.
    py::tuple found = vn::unpack(vn::call(G[VN_NAME("get_denoiser_attr")], pipeline), 2);
    py::object denoiser = found[0];
    if (denoiser.is_none()) vn::raise(PyExc_ValueError, kNoDenoiser);
    vn::set(self, VN_NAME("denoiser"), denoiser);
    vn::set(self, VN_NAME("latent_extractor_fn"), vn::call(G[VN_NAME("get_latent_extractor_fn")], pipeline));
    // Taken before `enable()` puts the recording forward on the instance. The recording forward
    // calls this saved one, because looking up `forward` on the patched denoiser would lead back
    // to itself.
    vn::set(self, VN_NAME("original_forward"), denoiser.attr(VN_NAME("forward")));
    vn::set(self, VN_NAME("inputs"), py::list());
    vn::set(self, VN_NAME("outputs"), py::list());
}

// The denoiser's `forward` while recording: the latent in, the saved forward's result, its latent out.
py::object recording_forward(py::handle self, vn::Varargs varargs, vn::Kwargs keywords) {
    py::tuple args = varargs.tuple();
    py::object extractor = self.attr(VN_NAME("latent_extractor_fn"));
    vt::Location at;
    py::object latent;
    // When the extractor is recognised as a `partial` of `_extract_latent`, its location is read
    // into `at` and the latent is picked out here without calling it. Any other extractor is
    // called with two arguments, the tuple of positional arguments and the dict of keyword
    // arguments.
    if (vt::bound_location(extractor, G[VN_NAME("partial")], G[VN_NAME("_extract_latent")], at)) {
        latent = vt::extract_latent(at, args, keywords.ptr(), G[VN_NAME("Tensor")]);
    } else {
        latent = vn::call(extractor, args, keywords.dict());
    }
    // Appended before the real forward runs, so a forward that raises leaves one input more than
    // outputs. `new_sample()` replaces both lists, which keeps such a leftover out of the next
    // sample.
    vn::call_method(self.attr(VN_NAME("inputs")), VN_NAME("append"), latent);
    py::object output = vn::call_with(self.attr(VN_NAME("original_forward")), args, keywords.ptr());
    // Only a `return_dict` passed by keyword is seen. If it is true the latent is read under the
    // key "sample"; if it is false or absent it is item 0 of the output.
    py::handle return_dict = keywords.get(VN_NAME("return_dict"));
    py::object sample = return_dict && vn::truthy(return_dict) ? vn::getitem(output, py::str("sample"))
                                                               : vn::getitem(output, 0LL);
    vn::call_method(self.attr(VN_NAME("outputs")), VN_NAME("append"), sample);
    // The pipeline gets the saved forward's result object itself, so its sampling loop goes on as
    // it would without the recorder.
    return output;
}

void recorder_enable(py::handle self) {
    py::object denoiser = self.attr(VN_NAME("denoiser"));
    // Installing again what is installed keeps the one patch: each call is still recorded once.
    vn::install(self, denoiser, VN_NAME("forward"), vn::bound(self, VN_NAME("_recording_forward")),
                denoiser.attr(VN_NAME("forward")));
}

// ---------------------------------------------------------------------------------------------
// The data set

// An index as list indexing takes it: any integer type (NumPy's included, through `operator.index`), but
// not a bool.
py::object item_index(py::handle idx) {
    // bool is tested first because it is a subclass of int and has `__index__` too: True would
    // otherwise quietly select item 1. The method is looked up on the type, as Python does for its
    // own special methods.
    if (py::isinstance<py::bool_>(idx) || !vn::hasattr(py::type::handle_of(idx), VN_NAME("__index__")))
        vn::raise(PyExc_TypeError, "argument 'idx' must be int, not " +
                                       vn::str_of(py::type::handle_of(idx).attr(VN_NAME("__name__"))));
    // Negative values pass through unchanged and get list meaning: -1 is the last file name. An
    // index out of range raises the list's IndexError, which also ends plain iteration over the
    // data set.
    return vn::call(G[VN_NAME("index")], idx);
}

py::object dataset_item(py::handle self, py::handle idx) {
    py::object name = vn::getitem(self.attr(VN_NAME("filenames")), item_index(idx));
    py::object file = py::object(self.attr(VN_NAME("path"))) / name;
    // With `weights_only` torch unpickles just tensors, plain containers and basic values. The
    // sample dict keeps to these (a str, two tensors, an int), and a field added to it has to do
    // so as well.
    py::object sample = vn::call_kw(torch_attr(VN_NAME("load")), {file}, {{VN_NAME("weights_only"), Py_True}});
    return py::make_tuple(vn::getitem(sample, py::str("caption")), vn::getitem(sample, py::str("inputs")),
                          vn::getitem(sample, py::str("outputs")), vn::getitem(sample, py::str("seed")));
}

py::object collate(py::handle samples) {
    py::list captions, inputs, outputs, seeds;
    for (py::handle sample : samples) {
        // The four positions are those of the tuple that `dataset_item` returns, so the two must
        // change together.
        py::tuple item = vn::unpack(sample, 4);
        captions.append(item[0]);
        inputs.append(item[1]);
        outputs.append(item[2]);
        seeds.append(item[3]);
    }
    py::object stack = torch_attr(VN_NAME("stack"));
    // Stacking needs equal shapes within a batch. Two samples of 50 recorded calls, each of shape
    // (50, ...), become (2, 50, ...); samples with different numbers of calls make `torch.stack`
    // raise.
    return py::make_tuple(captions, vn::call(stack, inputs), vn::call(stack, outputs), seeds);
}

// ---------------------------------------------------------------------------------------------
// The data module

// The parameters stored in the folder, or an empty object when there are none.
py::object stored_parameters(py::handle save_path) {
    py::object file = py::reinterpret_borrow<py::object>(save_path) / py::str(kParameters);
    // The empty object is a null handle and not Python's None, so callers can tell a missing file
    // from a file whose content is `null`.
    if (!vn::truthy(vn::call_method(file, VN_NAME("exists")))) return py::object();
    return vn::call(G[VN_NAME("json")].attr(VN_NAME("loads")), vn::call_method(file, VN_NAME("read_text")));
}

py::object stored_seed(py::handle parameters) {
    py::object seed = vn::getitem(parameters, py::str("seed"));
    // A JSON `true` would pass the int test, since bool is a subclass of int, so it is refused
    // separately. A float such as 5.0 is refused too, and a missing "seed" key raises KeyError one
    // line earlier.
    if (!py::isinstance<py::int_>(seed) || py::isinstance<py::bool_>(seed))
        vn::raise(PyExc_ValueError, kSeedHead + vn::str_of(seed) + kSeedTail);
    return seed;
}

// Looks for sample files alone: a folder with nothing but a parameters file counts as empty, so a
// run stopped before its first sample can be started again with other keyword arguments. Missing
// subset folders are skipped.
bool holds_samples(py::handle save_path) {
    for (const char* subset : kSubsets) {
        py::object folder = py::reinterpret_borrow<py::object>(save_path) / py::str(subset);
        if (!vn::truthy(vn::call_method(folder, VN_NAME("is_dir")))) continue;
        for (py::handle name : vn::call(G[VN_NAME("os")].attr(VN_NAME("listdir")), folder))
            if (vn::truthy(vn::call_method(name, VN_NAME("endswith"), py::str(".pt")))) return true;
    }
    return false;
}

std::string canonical_json(py::handle value) {
    // Sorted keys make the text independent of the order in which the arguments were given: {"b":
    // 2, "a": 1} and {"a": 1, "b": 2} yield the same string.
    return vn::call_kw(G[VN_NAME("json")].attr(VN_NAME("dumps")), {value}, {{VN_NAME("sort_keys"), Py_True}})
        .cast<std::string>();
}

// Whether `given` holds the values `recorded` (read back from the parameters file) stands for: `given` as
// the file would store it (tuples become lists; a value JSON cannot hold raises the writer's own error here,
// before anything is written), compared with Python's == so that 1 equals 1.0, or, for NaN, by text.
bool same_pipeline_kwargs(py::handle recorded, py::handle given) {
    py::object json = G[VN_NAME("json")];
    // The round trip gives both sides the same form before they are compared: {"size": (64, 64)}
    // becomes {"size": [64, 64]}, and integer dict keys become strings, just as they did when the
    // file was written.
    py::object stored = vn::call(json.attr(VN_NAME("loads")), vn::call(json.attr(VN_NAME("dumps")), given));
    return vn::compare(recorded, stored, Py_EQ) || canonical_json(recorded) == canonical_json(stored);
}

// The pipeline_kwargs recorded in the folder's parameters file, or an empty object (with the reason in
// `why`) when there is no readable record of them. `parameters` holds the file's contents when they were
// read already.
py::object recorded_pipeline_kwargs(py::handle save_path, py::object& parameters, std::string& why) {
    try {
        // Already filled when the constructor read the file to find the seed. With a seed given by
        // the caller it is still empty, and the file is read here for the first time.
        if (!parameters) parameters = stored_parameters(save_path);
        if (!parameters) {
            why = std::string("there is no ") + kParameters;
            return py::object();
        }
        return vn::getitem(parameters, py::str("pipeline_kwargs"));
    } catch (py::error_already_set& e) {
        // These cover the ways a record can be unusable: malformed JSON or text is a ValueError, a
        // missing key a LookupError, content that is not a dict a TypeError, and a file that
        // cannot be opened an OSError. Anything else, such as KeyboardInterrupt, passes on.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_LookupError) && !e.matches(PyExc_TypeError) &&
            !e.matches(PyExc_OSError))
            throw;
        why = std::string(kParameters) + " cannot be read: " + vn::repr_of(e.value());
        return py::object();
    }
}

// Samples already on disk are kept and every sample is replayed later with the current keyword
// arguments, so samples recorded with other ones would be wrong targets. The parameters file is only a
// record of them: when it cannot be read, the samples are kept as they are and the check is skipped.
void refuse_other_pipeline_kwargs(py::handle self, py::object& parameters) {
    py::object save_path = self.attr(VN_NAME("save_path"));
    if (!holds_samples(save_path)) return;
    py::object given = self.attr(VN_NAME("pipeline_kwargs"));
    std::string why;
    py::object recorded = recorded_pipeline_kwargs(save_path, parameters, why);
    // Tests for the empty object only. A recorded `null` arrives as Python's None, which is a
    // value, and goes on to the comparison.
    if (!recorded) {
        G[VN_NAME("velto_logger")].attr(VN_NAME("warning"))(
            "The distillation data in " + vn::str_of(save_path) + " is kept without checking that it was recorded " +
            "with the given pipeline_kwargs: " + why + ".");
        return;
    }
    if (!same_pipeline_kwargs(recorded, given))
        vn::raise(PyExc_ValueError,
                  "The distillation data in " + vn::str_of(save_path) + " was recorded with pipeline_kwargs " +
                      vn::repr_of(recorded) + ", but " + vn::repr_of(given) +
                      " were given; use another save_path or the same pipeline_kwargs.");
}

void data_module_init(py::handle self, py::handle pipeline, py::handle caption_datamodule, py::handle save_path,
                      py::handle seed, py::handle pipeline_kwargs) {
    vn::set(self, VN_NAME("pipeline"), pipeline);
    vn::set(self, VN_NAME("pipeline_kwargs"), pipeline_kwargs);
    // Raises when the pipeline has no denoiser, which happens here before anything is written to
    // disk.
    vn::set(self, VN_NAME("collection_helper"), vn::call(G[VN_NAME("InternalStateCollectionHelper")], pipeline));
    vn::set(self, VN_NAME("caption_datamodule"), caption_datamodule);
    py::object folder = vn::call(G[VN_NAME("Path")], save_path);
    vn::set(self, VN_NAME("save_path"), folder);

    py::object parameters;
    py::object resolved = py::reinterpret_borrow<py::object>(seed);
    // Without a given seed, the stored one is taken again, which is what lets a resumed recording
    // repeat the caption order and sample seeds of the first. Only a folder without a parameters
    // file gets a new draw. An unreadable file raises here, although the later check of the
    // keyword arguments tolerates one.
    if (resolved.is_none()) {
        parameters = stored_parameters(folder);
        resolved = parameters ? stored_seed(parameters) : draw_seed(py::none());
    }
    vn::set(self, VN_NAME("seed"), resolved);
    // Has to come before the recording below, which rewrites the parameters file with the current
    // arguments; after that the comparison would be between the new arguments and themselves.
    refuse_other_pipeline_kwargs(self, parameters);

    // Six derived seeds, in this order: the caption loaders' generators, then the per-sample seed makers.
    py::object root = seeded_generator(resolved);
    py::dict loader_generators, seed_making_generators;
    for (const char* subset : kSubsets) loader_generators[subset] = seeded_generator(draw_seed(root));
    // These are draws four to six of `root`. Merging this loop with the one above would give
    // "train" draws one and two in place of one and four, and so change the sample seeds that
    // belong to a given data set seed.
    for (const char* subset : kSubsets) seed_making_generators[subset] = seeded_generator(draw_seed(root));
    vn::set(self, VN_NAME("dataloader_generators"), loader_generators);
    vn::set(self, VN_NAME("seed_making_generators"), seed_making_generators);

    // The whole recording runs inside the constructor. It reads its inputs from `self`, so the
    // attributes set above must all be in place by now.
    py::tuple names = vn::unpack(vn::call_method(self, VN_NAME("prepare_distillation_dataset")), 3);
    py::object dataset = G[VN_NAME("DiffusionDistillationDataset")];
    // The recorded names are handed over so that item i is the i-th caption. Without them the data
    // set would list the folder, whose order is arbitrary and which may hold files of an earlier,
    // longer recording.
    auto subset_dataset = [&](int i) { return vn::call(dataset, folder / py::str(kSubsets[i]), names[i]); };
    // The base initialiser comes last because it takes the finished data sets, whose file names
    // are known only after recording.
    vn::call_kw(G[VN_NAME("VeltoDataModule")].attr(VN_NAME("__init__")), {self},
                {{VN_NAME("train_ds"), subset_dataset(0)},
                 {VN_NAME("val_ds"), subset_dataset(1)},
                 {VN_NAME("test_ds"), subset_dataset(2)},
                 {VN_NAME("collate_fn"), dataset.attr(VN_NAME("collate_fn"))},
                 {VN_NAME("dataloader_args"), py::dict()}});
}

void write_parameters(py::handle self, py::handle save_path) {
    py::dict parameters;
    parameters["pipeline_kwargs"] = self.attr(VN_NAME("pipeline_kwargs"));
    parameters["seed"] = self.attr(VN_NAME("seed"));
    // Serialised before anything is written: a value JSON cannot hold leaves the stored file intact.
    py::object text = vn::call(G[VN_NAME("json")].attr(VN_NAME("dumps")), parameters);
    vn::write_whole(py::reinterpret_borrow<py::object>(save_path) / py::str(kParameters), [&](py::handle temporary) {
        vn::call_method(vn::call(G[VN_NAME("Path")], temporary), VN_NAME("write_text"), text);
    });
}

py::object record_subsets(py::handle self) {
    py::object save_path = self.attr(VN_NAME("save_path"));
    vn::call_kw(save_path.attr(VN_NAME("mkdir")), {}, {{VN_NAME("parents"), Py_True}, {VN_NAME("exist_ok"), Py_True}});
    // Written before the first sample, so that a recording interrupted at any later point leaves
    // its seed behind. Written at the end, it would be missing after an interruption, and the next
    // run would draw another seed and mix two sequences in one folder.
    write_parameters(self, save_path);
    py::object captions = self.attr(VN_NAME("caption_datamodule"));
    py::object generators = self.attr(VN_NAME("dataloader_generators"));
    py::list names;
    for (const char* subset : kSubsets) {
        // "train" calls `train_dataloader`, and so on. The derived generator is passed so that
        // shuffling gives the same caption order on every run with the same seed; file names are
        // caption positions, so a different order would pair kept files with the wrong captions.
        py::object loader = vn::call_method_kw(captions, py::str(std::string(subset) + "_dataloader"), {},
                                               {{VN_NAME("generator"), vn::getitem(generators, py::str(subset))}});
        names.append(vn::call_method(self, VN_NAME("_prepare_one_dataset"), loader, py::str(subset)));
    }
    return names;
}

// Runs `body`; on every way out `undo` runs first (also when `body` raised).
template <class Body, class Undo>
auto undoing(Body body, Undo undo) {
    // Declared outside the `try` to outlive it, so the result type must be default constructible
    // and `body` cannot return void.
    decltype(body()) result;
    try {
        result = body();
    } catch (...) {
        undo();
        throw;
    }
    // Stands outside the `try`: an `undo` that raises here is not caught above and run a second
    // time.
    undo();
    return result;
}

py::object prepare_distillation_dataset(py::handle self) {
    py::object pipeline = self.attr(VN_NAME("pipeline"));
    py::object helper = self.attr(VN_NAME("collection_helper"));
    // Both attributes are cleared at the end of a successful recording, so this catches a second
    // call. After a recording that raised they are still set, and the method can be called again.
    if (pipeline.is_none() || helper.is_none()) vn::raise(PyExc_ValueError, kPrepareOnce);

    vn::call_method(helper, VN_NAME("enable"));
    // The two scopes nest: the inner one puts the progress bar settings back first, then the outer
    // one takes the recorder off the denoiser, whether recording succeeded or raised.
    py::object names = undoing(
        [&] {
            // Copied, so that changes to the pipeline's own dict while recording cannot reach the
            // saved settings. A pipeline that never had any gets an empty set back.
            py::object saved = vn::hasattr(pipeline, VN_NAME("_progress_bar_config"))
                                   ? py::object(vn::copy_dict(pipeline.attr(VN_NAME("_progress_bar_config"))))
                                   : py::object(py::dict());
            vn::call_method_kw(pipeline, VN_NAME("set_progress_bar_config"), {}, {{VN_NAME("disable"), Py_True}});
            return undoing([&] { return record_subsets(self); },
                           [&] {
                               vn::call_with(pipeline.attr(VN_NAME("set_progress_bar_config")), py::tuple(),
                                             vn::as_kwargs(saved));
                           });
        },
        [&] { vn::call_method(helper, VN_NAME("disable")); });
    // Drops this object's references to the recorder and the teacher, which would otherwise stay
    // in memory for as long as the data module does.
    vn::set(self, VN_NAME("collection_helper"), py::none());
    vn::set(self, VN_NAME("pipeline"), py::none());
    return vn::as_tuple(names);
}

py::object prepare_one_dataset(py::handle self, py::handle dataloader, std::string subdir_name) {
    py::object folder = py::object(self.attr(VN_NAME("save_path"))) / py::str(subdir_name);
    vn::call_kw(folder.attr(VN_NAME("mkdir")), {}, {{VN_NAME("parents"), Py_True}, {VN_NAME("exist_ok"), Py_True}});
    py::list names;
    py::object bar = vn::call_kw(G[VN_NAME("tqdm")], {dataloader},
                                 {{VN_NAME("desc"), py::str("Prepare " + subdir_name + " distillation dataset")}});
    for (py::handle batch : bar) {
        // A plain batch is the caption list; a text-to-image batch is (captions, images).
        py::object first = vn::getitem(batch, 0LL);
        // For ["a cat", "a dog"] the first item is a str, so the batch itself is the caption list.
        // For (["a cat", "a dog"], images) the first item is the list, and the images are ignored.
        py::object captions = py::isinstance<py::str>(first) ? py::reinterpret_borrow<py::object>(batch) : first;
        for (py::handle caption : captions) {
            // The index runs over the whole subset and not within a batch: with batches of four,
            // the second caption of the second batch is "5.pt". Changing the batch size alone
            // therefore leaves the names as they are, as long as the captions come in the same
            // order.
            py::str name(std::to_string(names.size()) + ".pt");
            // Goes through the Python method, since that is where gradients are switched off
            // around `record_sample`.
            vn::call_method(self, VN_NAME("_prepare_one_sample"), name, caption, py::str(subdir_name));
            names.append(name);
        }
    }
    return names;
}

void record_sample(py::handle self, const std::string& filename, const std::string& caption,
                   const std::string& subdir_name) {
    py::object pipeline = self.attr(VN_NAME("pipeline"));
    py::object helper = self.attr(VN_NAME("collection_helper"));
    if (pipeline.is_none() || helper.is_none()) vn::raise(PyExc_AssertionError, kSampleOnce);
    // Drawn before the existence test: the k-th caption always gets the k-th seed of its subset.
    py::object seed = draw_seed(vn::getitem(self.attr(VN_NAME("seed_making_generators")), py::str(subdir_name)));
    py::object file = py::object(self.attr(VN_NAME("save_path"))) / py::str(subdir_name) / py::str(filename);
    // The seed has been used up by now even though nothing is recorded. With "0.pt" and "1.pt" on
    // disk, a resumed run draws and drops two seeds, and "2.pt" gets the third, as it would have
    // in one uninterrupted run.
    if (vn::truthy(vn::call_method(file, VN_NAME("exists")))) return;

    // Clears what the previous sample, or a run that raised halfway, left in the recorder; its
    // lists would otherwise go on growing from caption to caption.
    vn::call_method(helper, VN_NAME("new_sample"));
    py::dict kwargs;
    kwargs["generator"] = seeded_generator(seed);
    for (auto item : vn::as_kwargs(self.attr(VN_NAME("pipeline_kwargs")))) {
        // Only "generator" can be there already. Letting the caller's value replace it would make
        // the seed stored in the sample file untrue, so the clash is reported in the words Python
        // uses for a repeated keyword.
        if (vn::contains(kwargs, item.first))
            vn::raise(PyExc_TypeError, "__call__() got multiple values for keyword argument '" +
                                           vn::str_of(item.first) + "'");
        kwargs[item.first] = item.second;
    }
    // The generated result is dropped: what counts are the denoiser calls the recorder collected
    // on the way.
    vn::call_with(pipeline.attr(VN_NAME("__call__")), py::make_tuple(caption), kwargs);
    // `torch.stack` raises on an empty list, so a run in which the denoiser was never called ends
    // here and leaves no file.
    py::tuple recorded = vn::unpack(vn::call_method(helper, VN_NAME("get_sample")), 2);
    py::dict sample;
    sample["caption"] = py::str(caption);
    sample["inputs"] = recorded[0];
    sample["outputs"] = recorded[1];
    sample["seed"] = seed;
    vn::write_whole(file, [&](py::handle temporary) { vn::call(torch_attr(VN_NAME("save")), sample, temporary); });
}

}  // namespace

PYBIND11_MODULE(distill_dataset, m) {
    vn::Module mod(m, G);
    mod.import_module("torch", "torch");
    mod.import_module("os", "os");
    mod.import_module("json", "json");
    mod.import("pathlib", "Path");
    mod.import("tqdm", "tqdm");
    mod.import("velto.logging.logger", "velto_logger");
    // The base classes are kept as objects as well, because the class definitions below need them
    // in their tuples of bases.
    py::object dataset_base = mod.import("torch.utils.data", "Dataset");
    py::object data_module_base = mod.import("velto.data.velto_datamodule", "VeltoDataModule");
    mod.import("veltix.algorithms.recovery.finetuners.diffusers.utils", "get_denoiser_attr");
    mod.import("veltix.algorithms.recovery.finetuners.diffusers.latent_hooks", "get_latent_extractor_fn");
    mod.import("veltix.algorithms.recovery.finetuners.diffusers.latent_hooks", "_extract_latent");
    mod.import("functools", "partial");
    mod.import("operator", "index");
    mod.import("torch", "Tensor");

    mod.def("_get_random_seed", {vn::opt("generator", py::none())},
            [](py::handle generator) {
                // The upper bound of `randint` is exclusive, so the largest seed is 4294967294.
                // `item()` turns the one-element tensor into a Python int, which both the JSON
                // file and `manual_seed` need.
                py::object draw = vn::call_kw(torch_attr(VN_NAME("randint")),
                                              {py::int_(0), py::int_(kSeedHigh), py::make_tuple(1)},
                                              {{VN_NAME("generator"), generator}});
                return vn::call_method(draw, VN_NAME("item"));
            },
            "One seed drawn uniformly from [0, 4294967295) with `generator`, or with torch's default generator.");

    vn::Class(mod, "InternalStateCollectionHelper", py::tuple(), kRecorderDoc)
        .def("__init__", {"self", "pipeline"}, recorder_init)
        .def("new_sample", {"self"},
             [](py::handle self) {
                 // New lists are set instead of emptying the old ones, so lists that someone still
                 // holds from the last sample keep their contents.
                 vn::set(self, VN_NAME("inputs"), py::list());
                 vn::set(self, VN_NAME("outputs"), py::list());
             },
             "Starts a new sample: must be called before each new sample.")
        .def("get_sample", {"self"},
             [](py::handle self) {
                 // Call order becomes the first dimension: 50 calls on latents of shape (2, 4, 64,
                 // 64) give a tensor of shape (50, 2, 4, 64, 64). All calls of one run must
                 // therefore see latents of the same shape.
                 py::object stack = torch_attr(VN_NAME("stack"));
                 return py::make_tuple(vn::call(stack, self.attr(VN_NAME("inputs"))),
                                       vn::call(stack, self.attr(VN_NAME("outputs"))));
             },
             "(inputs, outputs) of the recorded calls, each stacked along a new first dimension.")
        .def("enable", {"self"}, recorder_enable, "Records every denoiser call from now on.")
        .def("disable", {"self"}, [](py::handle self) { vn::restore_all(self); },
             "Puts the denoiser's own `forward` back.")
        .def("_recording_forward", {"self", vn::varargs(), vn::varkw()}, recording_forward)
        .def_helper_state()
        .finish();

    vn::Class(mod, "DiffusionDistillationDataset", py::make_tuple(dataset_base), kDatasetDoc)
        .def("__init__", {"self", "path", vn::opt("filenames", py::none())},
             [](py::handle self, py::handle path, py::handle filenames) {
                 py::object folder = vn::call(G[VN_NAME("Path")], path);
                 vn::set(self, VN_NAME("path"), folder);
                 vn::set(self, VN_NAME("filenames"),
                         filenames.is_none() ? vn::call(G[VN_NAME("os")].attr(VN_NAME("listdir")), folder)
                                             : py::reinterpret_borrow<py::object>(filenames));
             })
        .def("__len__", {"self"}, [](py::handle self) { return vn::length(self.attr(VN_NAME("filenames"))); })
        .def("__getitem__", {"self", "idx"}, dataset_item)
        .def_staticmethod("collate_fn", {"samples"}, collate,
                          "(captions, inputs, outputs, seeds): inputs and outputs stacked along a new first "
                          "dimension, captions and seeds as lists.")
        .finish();

    vn::Class(mod, "DiffusionDistillationDataModule", py::make_tuple(data_module_base), kDataModuleDoc)
        .def("__init__",
             {"self", "pipeline", "caption_datamodule", vn::opt("save_path", "distillation_data"),
              vn::opt("seed", py::none()), vn::opt("pipeline_kwargs", py::dict())},
             [](py::handle self, py::handle pipeline, py::handle caption_datamodule, py::handle save_path,
                std::optional<vn::Int> seed, py::handle pipeline_kwargs) {
                 // A missing seed is handed on as None, which makes the constructor look for a
                 // stored seed before it draws one.
                 data_module_init(self, pipeline, caption_datamodule, save_path,
                                  seed ? seed->obj : py::handle(Py_None), pipeline_kwargs);
             })
        .def("prepare_distillation_dataset", {"self"}, prepare_distillation_dataset,
             "Records the train, val and test subsets; returns their file names, three lists in index order.")
        .def("_prepare_one_dataset", {"self", "dataloader", "subdir_name"}, prepare_one_dataset)
        .def("_prepare_one_sample", {"self", "filename", "caption", "subdir_name"},
             [](py::handle self, std::string filename, std::string caption, std::string subdir_name) {
                 // Covers the pipeline call as well as the stacking, so the recorded latents carry
                 // no autograd graph; a graph could keep the activations of every denoising step
                 // alive until the sample is saved.
                 vn::with(torch_attr(VN_NAME("no_grad"))(),
                          [&](py::object) { record_sample(self, filename, caption, subdir_name); });
             })
        .finish();
}
