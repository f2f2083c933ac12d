// TuningAgent: the user's entry to the search agent. It binds a model to an evaluation task, owns the one
// configuration object every search loads its result into, and runs the quick or the sampled search.
#include <string>

#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

// Filled while the module loads: the init block at the end passes it to vn::Module and then runs
// the imports. Functions here look their Python dependencies up in it by name, so a new G[...]
// lookup needs a matching import there.
vn::Globals G;

constexpr const char* kTestingCast = "Testing if default device cast function is supported...";
constexpr const char* kNoDeviceMovement =
    "Model does not support device movement. Please provide a custom device cast function.";
constexpr const char* kNoCuda = "CUDA is not available. TuningAgent is currently only supported on GPUs.";
constexpr const char* kTaskNotCuda = "Task device is not CUDA. TuningAgent is currently only supported on CUDA.";
// This and the next string are only the tail of a message. Their leading quote and backtick close
// the pair opened by the "Metric `'" prefix in set_target_metrics, so an entry acc reads as Metric
// `'acc'` not found in the task metrics.
constexpr const char* kNotFound = "'` not found in the task metrics. Unable to set as target metric.";
constexpr const char* kWrongKind = "'` can only be a `list[str|BaseMetric|StatefulMetric]`.";

py::object logger() { return G[VN_NAME("velto_logger")]; }

bool cuda_available() { return vn::truthy(vn::call(G[VN_NAME("torch")].attr("cuda").attr("is_available"))); }

void agent_init(py::handle self, py::handle model, py::handle task, py::handle device_cast_fn) {
    vn::set(self, VN_NAME("model"), model);
    vn::set(self, VN_NAME("task"), task);
    py::list names;
    for (py::handle metric : task.attr(VN_NAME("metrics"))) {
        py::object name = metric.attr(VN_NAME("metric_name"));
        // Metrics may share a name, and each name is kept once in order of first appearance: a, b,
        // a gives [a, b]. Until set_target_metrics is called, every metric of the task is
        // therefore a target.
        if (!vn::contains(names, name)) names.append(name);
    }
    vn::set(self, VN_NAME("target_metrics"), names);
    // Created once per agent and then shared: add_data, add_tokenizer and add_processor write to
    // this object, and both searches read it.
    vn::set(self, VN_NAME("smash_config"), vn::call(G[VN_NAME("SmashConfig")]));
    // A caller's own cast function is stored without a trial run. Only the default one goes
    // through the round trip below.
    if (!device_cast_fn.is_none()) {
        vn::set(self, VN_NAME("device_cast_fn"), device_cast_fn);
        return;
    }
    // The host's move_to_device must take the model to the GPU and back, or the caller has to bring a
    // cast function of their own.
    try {
        logger().attr(VN_NAME("debug"))(kTestingCast);
        // Taken before the trial moves, which end on the CPU, so that the last call in this block
        // can put the model back where the caller had it.
        py::object model_device = vn::call(G[VN_NAME("get_device")], model);
        py::object move = G[VN_NAME("move_to_device")];
        vn::call_kw(move, {model, py::str("cuda")}, {{VN_NAME("raise_error"), Py_True}});
        vn::call_kw(move, {model, py::str("cpu")}, {{VN_NAME("raise_error"), Py_True}});
        vn::set(self, VN_NAME("device_cast_fn"), move);
        vn::call(move, model, model_device);
    } catch (py::error_already_set& e) {
        // Only a ValueError is read as "cannot be moved" and replaced with advice to pass a cast
        // function. Any other Python error reaches the caller unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        vn::raise(PyExc_ValueError, kNoDeviceMovement);
    }
}

// Replaces the target list instead of adding to it. Entries that cannot be used are logged and
// skipped, not raised, so a call in which none is accepted leaves an empty list. Repeated entries
// are kept, unlike in agent_init.
void set_target_metrics(py::handle self, py::list metrics) {
    py::list names;
    py::object kinds = py::make_tuple(G[VN_NAME("BaseMetric")], G[VN_NAME("StatefulMetric")]);
    for (py::handle entry : metrics) {
        py::object task_metrics = self.attr(VN_NAME("task")).attr(VN_NAME("metrics"));
        // A string is matched against the metric_name of the task's metrics, while a metric
        // object, handled below, must itself be found among them. Both forms end up as names, so
        // target_metrics never mixes names and objects.
        if (py::isinstance<py::str>(entry)) {
            bool known = false;
            for (py::handle metric : task_metrics)
                if (vn::compare(metric.attr(VN_NAME("metric_name")), entry, Py_EQ)) {
                    known = true;
                    break;
                }
            if (known)
                names.append(entry);
            else
                logger().attr(VN_NAME("warning"))("Metric `'" + vn::str_of(entry) + kNotFound);
        } else if (vn::isinstance(entry, kinds)) {
            if (vn::contains(task_metrics, entry))
                names.append(entry.attr(VN_NAME("metric_name")));
            else
                logger().attr(VN_NAME("warning"))("Metric `'" + vn::str_of(entry) + kNotFound);
        } else {
            logger().attr(VN_NAME("error"))("Metric `'" + vn::str_of(entry) + kWrongKind);
        }
    }
    // Stored only after the loop, so an exception raised part way leaves the previous targets in
    // place.
    vn::set(self, VN_NAME("target_metrics"), names);
}

// The configuration itself, or the agent's model smashed with it.
py::object hand_back(py::handle self, py::handle config, py::handle return_config) {
    // The handle owns nothing, so borrowing takes a new reference for the object that is returned.
    if (vn::truthy(return_config)) return py::reinterpret_borrow<py::object>(config);
    return vn::call(G[VN_NAME("smash")], self.attr(VN_NAME("model")), config);
}

py::object agent_quick_search(py::handle self, py::handle return_config, py::handle verbose) {
    // Without CUDA the search may still run if the caller wants just the configuration, because
    // hand_back then skips smash. Target metrics and the cast function are not passed to this
    // search, so changing them does not alter its arguments.
    if (!cuda_available() && !vn::truthy(return_config)) vn::raise(PyExc_RuntimeError, kNoCuda);
    py::object config = vn::call_kw(G[VN_NAME("quick_search")], {},
                                    {{VN_NAME("model"), self.attr(VN_NAME("model"))},
                                     {VN_NAME("smash_config"), self.attr(VN_NAME("smash_config"))},
                                     {VN_NAME("task"), self.attr(VN_NAME("task"))},
                                     {VN_NAME("verbose"), verbose}});
    return hand_back(self, config, return_config);
}

py::object agent_sampled_search(py::handle self, vn::Int n_trials, vn::Int n_iterations, vn::Int n_warmup_iterations,
                                py::handle return_config, py::handle verbose, vn::Int seed, std::string log_dir) {
    // Stricter than the quick search: CUDA is required even when only the configuration is wanted.
    if (!cuda_available()) vn::raise(PyExc_RuntimeError, kNoCuda);
    py::object task = self.attr(VN_NAME("task"));
    // An equality test against the plain string, so a device given as the string "cuda:0" is
    // refused.
    if (!vn::compare(task.attr(VN_NAME("device")), py::str("cuda"), Py_EQ)) vn::raise(PyExc_RuntimeError, kTaskNotCuda);

    py::object smash_config = self.attr(VN_NAME("smash_config"));
    py::object datamodule = smash_config.attr(VN_NAME("datamodule"));
    // The limit is set before the loader is requested, and that loader then replaces the one on
    // the task. Passing .obj hands over the caller's own Python int, not a value narrowed to a C++
    // integer.
    vn::call_method(datamodule, VN_NAME("limit_datasets"), n_iterations.obj);
    vn::set(task, VN_NAME("dataloader"), vn::call_method(datamodule, VN_NAME("test_dataloader")));
    for (py::handle metric : task.attr(VN_NAME("metrics"))) {
        // Metrics without these attributes are left alone. With the default arguments, a metric
        // that has both gets 15 iterations and 5 warmup iterations. The values are written to the
        // task's own metric objects and are not put back after the search.
        if (vn::hasattr(metric, VN_NAME("n_iterations"))) vn::set(metric, VN_NAME("n_iterations"), n_iterations.obj);
        if (vn::hasattr(metric, VN_NAME("n_warmup_iterations")))
            vn::set(metric, VN_NAME("n_warmup_iterations"), n_warmup_iterations.obj);
    }

    py::object device_cast_fn = self.attr(VN_NAME("device_cast_fn"));
    py::object config = vn::call_kw(G[VN_NAME("sampled_search")], {},
                                    {{VN_NAME("model"), self.attr(VN_NAME("model"))},
                                     {VN_NAME("smash_config"), smash_config},
                                     {VN_NAME("task"), task},
                                     {VN_NAME("device_cast_fn"), device_cast_fn},
                                     {VN_NAME("verbose"), verbose},
                                     {VN_NAME("seed"), seed.obj},
                                     {VN_NAME("n_trials"), n_trials.obj},
                                     {VN_NAME("target_metrics"), self.attr(VN_NAME("target_metrics"))},
                                     {VN_NAME("log_dir"), py::str(log_dir)}});
    // Runs whichever result was requested, and before hand_back, so smash receives the model after
    // the cast to the GPU. The return value is dropped and self.model is passed on, so a custom
    // cast function has to accept (model, device) and move that same object.
    vn::call(device_cast_fn, self.attr(VN_NAME("model")), py::str("cuda"));
    return hand_back(self, config, return_config);
}

}  // namespace

// Imports come before the class is declared, and the names bound here are the ones the functions
// above look up in G.
PYBIND11_MODULE(tuning_agent, m) {
    vn::Module mod(m, G);
    mod.import_module("torch", "torch");
    mod.import("velto.engine.utils", "get_device");
    mod.import("velto.engine.utils", "move_to_device");
    mod.import("velto.evaluation.metrics", "BaseMetric");
    mod.import("velto.evaluation.metrics", "StatefulMetric");
    mod.import("velto.logging.logger", "velto_logger");
    mod.import("veltix", "SmashConfig");
    mod.import("veltix.smash", "smash");
    mod.import("veltix.tuning_agent.quick_search", "quick_search");
    mod.import("veltix.tuning_agent.sampled_search", "sampled_search");

    vn::Class(mod, "TuningAgent", py::tuple(),
              "Finds the algorithm configuration that best meets a task's target metrics for one model, by quick "
              "search over fixed rankings or by sampled multi-objective search.")
        .def("__init__", {"self", "model", "task", vn::opt("device_cast_fn", py::none())}, agent_init)
        .def("add_data", {"self", vn::varargs(), vn::varkw()},
             [](py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
                 // Positional and keyword arguments go on unchanged, so SmashConfig.add_data
                 // decides what is accepted. Its result is dropped and Python callers get None, as
                 // with the two methods below.
                 vn::call_with(self.attr(VN_NAME("smash_config")).attr(VN_NAME("add_data")), args.tuple(),
                               kwargs.dict());
             })
        .def("add_tokenizer", {"self", "tokenizer"},
             [](py::handle self, py::handle tokenizer) {
                 vn::call_method(self.attr(VN_NAME("smash_config")), VN_NAME("add_tokenizer"), tokenizer);
             })
        .def("add_processor", {"self", "processor"},
             [](py::handle self, py::handle processor) {
                 vn::call_method(self.attr(VN_NAME("smash_config")), VN_NAME("add_processor"), processor);
             })
        .def("set_target_metrics", {"self", "metrics"}, set_target_metrics,
             "Optimise the given metrics (names or the task's metric objects) in the sampled search.")
        .def("quick_search", {"self", vn::opt("return_config", false), vn::opt("verbose", false)}, agent_quick_search)
        .def("sampled_search",
             {"self", vn::opt("n_trials", 15), vn::opt("n_iterations", 15), vn::opt("n_warmup_iterations", 5),
              vn::opt("return_config", false), vn::opt("verbose", false), vn::opt("seed", 42), vn::opt("log_dir", "")},
             agent_sampled_search)
        .finish();
}
