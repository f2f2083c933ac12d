// The pieces of the sampled search around the optuna study: the table of algorithms that fit the model,
// drawing a trial's configuration, the base-trial test, the two study callbacks (trial limit, Pareto
// front kept on disk), the knee-point choice of the final configuration and the search's logging scope.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

vn::Globals G;

constexpr const char* kEmptyDraw = "Skipping trial due to empty configuration...";
constexpr const char* kForbiddenDraw = "Skipping trial due to invalid configuration...";
constexpr const char* kIncompatible = "Incompatible ";
constexpr const char* kRule = "--------------------------------";
constexpr const char* kBaseOnFront = "Base model is on the pareto front with results:";
constexpr const char* kTrialLimit = "Trial limit reached. Stopping study.";
constexpr const char* kDeterminingKnee = "Determining knee point of pareto front...";
constexpr const char* kOptimalFound = "Optimal configuration found: \n";
constexpr const char* kOptimalResults = "Optimal configuration results:";
constexpr const char* kRunFolderPrefix = "optagent_run_";

// ---------------------------------------------------------------------------------------------
// Pure computations

// Index of the knee of a Pareto front: the point farthest from the line through the column-wise minimum
// u and maximum w of the points. With every objective pointing the same way the front runs across that
// line rather than along it, so the columns j >= 1 marked in `negate` (those of objective 0's direction)
// are negated first; the line then joins the front's two extremes. A NaN distance (all points equal)
// wins like numpy's argmax: the first NaN; otherwise the first largest distance.
std::size_t knee_index(std::vector<std::vector<double>> points, const std::vector<bool>& negate) {
    const std::size_t n = points.size(), m = points.empty() ? 0 : points[0].size();
    for (auto& p : points)
        for (std::size_t j = 0; j < m; ++j)
            if (negate[j]) p[j] = -p[j];
    std::vector<double> u(m), w(m), r(m);
    for (std::size_t j = 0; j < m; ++j) {
        u[j] = w[j] = points[0][j];
        for (const auto& p : points) {
            if (std::isnan(p[j]) || std::isnan(u[j])) {
                u[j] = w[j] = std::nan("");
                continue;
            }
            u[j] = std::min(u[j], p[j]);
            w[j] = std::max(w[j], p[j]);
        }
        r[j] = w[j] - u[j];
    }
    double rr = 0.0;
    for (double x : r) rr += x * x;
    const double ref_norm = std::sqrt(rr);
    const double ref_norm_sq = ref_norm * ref_norm;

    std::size_t best = 0;
    double best_distance = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> v(m);
        double dot = 0.0;
        for (std::size_t j = 0; j < m; ++j) {
            v[j] = points[i][j] - u[j];
            dot += v[j] * r[j];
        }
        const double scale = dot / ref_norm_sq;
        double sq = 0.0;
        for (std::size_t j = 0; j < m; ++j) {
            const double off = v[j] - scale * r[j];
            sq += off * off;
        }
        const double distance = std::sqrt(sq);
        if (std::isnan(distance)) return i;
        if (i == 0 || distance > best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return best;
}

// Positions of `keys` ordered by key, highest first; equal keys keep their order (NaN sorts last).
std::vector<std::size_t> descending_order(const std::vector<double>& keys) {
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (std::isnan(keys[b])) return !std::isnan(keys[a]);
        return keys[a] > keys[b];
    });
    return order;
}

// ---------------------------------------------------------------------------------------------
// Python helpers

void log(const char* level, const py::object& message) {
    vn::call_method(G[VN_NAME("velto_logger")], py::str(level), message);
}
void log(const char* level, const std::string& message) { log(level, py::str(message)); }

[[noreturn]] void prune(const char* reason) {
    log("debug", reason);
    vn::raise_bare(G[VN_NAME("optuna")].attr(VN_NAME("TrialPruned")).ptr());
}

py::object complete_state() { return G[VN_NAME("optuna")].attr("trial").attr("TrialState").attr("COMPLETE"); }

bool is_complete(py::handle trial, py::handle complete) {
    return vn::compare(trial.attr(VN_NAME("state")), complete, Py_EQ);
}

// "name: value" lines for the objectives beside a trial's values; a value in its own text form.
void log_results(py::handle objectives, py::handle values) {
    py::iterator names = py::iter(objectives), vals = py::iter(values);
    for (; names != py::iterator::sentinel() && vals != py::iterator::sentinel(); ++names, ++vals)
        log("info", vn::str_of(*names) + ": " + vn::str_of(*vals));
}

// The study's trials in the order it lists them, without copying them.
py::list study_trials(py::handle study) {
    return vn::call_method_kw(study, VN_NAME("get_trials"), {}, {{VN_NAME("deepcopy"), Py_False}});
}

std::vector<double> first_values(const py::list& trials) {
    std::vector<double> out;
    for (py::handle t : trials) out.push_back(vn::expect_float(vn::getitem(t.attr(VN_NAME("values")), 0LL), "value"));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Configuration sampling

py::dict construct_possible_methods_dict(py::handle model, py::handle smash_config, py::handle groups) {
    py::dict table;
    py::object check = G[VN_NAME("check_configuration_compatibility")];
    for (py::handle group : groups) {
        py::object space = smash_config.attr(VN_NAME("_configuration")).attr(VN_NAME("config_space"));
        py::list choices = vn::new_list(vn::getitem(space, group).attr(VN_NAME("choices")));
        choices.attr("remove")(py::none());
        py::list possible;
        vn::setitem(table, group, possible);
        for (py::handle choice : choices) {
            // Each algorithm is judged alone: a passing check leaves its entry loaded, which must not
            // decide the checks after it.
            vn::call_method(smash_config, VN_NAME("flush_configuration"));
            py::dict configuration;
            vn::setitem(configuration, group, choice);
            if (vn::truthy(vn::call(check, model, smash_config, configuration))) possible.append(choice);
        }
    }
    return table;
}

void sample_hyperparameters_with_trial(py::handle trial, py::handle smash_config) {
    py::list names = vn::new_list(smash_config.attr(VN_NAME("_configuration")));
    py::object groups = G[VN_NAME("ALGORITHM_GROUPS")];
    for (py::handle name : names) {
        if (vn::contains(groups, name)) continue;
        py::object declared =
            vn::getitem(smash_config.attr(VN_NAME("_configuration")).attr(VN_NAME("config_space")), name);
        py::object value;
        if (vn::isinstance(declared, G[VN_NAME("CategoricalHyperparameter")]))
            value = vn::call_method(trial, VN_NAME("suggest_categorical"), name, declared.attr(VN_NAME("choices")));
        else if (vn::isinstance(declared, G[VN_NAME("OrdinalHyperparameter")]))
            value = vn::call_method(trial, VN_NAME("suggest_categorical"), name, declared.attr(VN_NAME("sequence")));
        else if (vn::isinstance(declared, G[VN_NAME("Constant")]))
            value = declared.attr(VN_NAME("value"));
        else if (vn::isinstance(declared, G[VN_NAME("UniformIntegerHyperparameter")]))
            value = vn::call_method(trial, VN_NAME("suggest_int"), name, declared.attr(VN_NAME("lower")),
                                    declared.attr(VN_NAME("upper")));
        else if (vn::isinstance(declared, G[VN_NAME("UniformFloatHyperparameter")]))
            value = vn::call_method(trial, VN_NAME("suggest_float"), name, declared.attr(VN_NAME("lower")),
                                    declared.attr(VN_NAME("upper")));
        else
            vn::raise(PyExc_ValueError, kIncompatible + vn::str_of(declared.attr(VN_NAME("name"))));
        vn::setitem(smash_config, declared.attr(VN_NAME("name")), value);
    }
}

py::object sample_configuration(py::handle trial, py::handle groups, py::handle possible_methods_dict,
                                py::handle smash_config) {
    std::vector<std::pair<py::object, py::object>> drawn;
    bool empty = true;
    for (py::handle group : groups) {
        py::list choices;
        choices.append(py::none());
        py::list possible = vn::new_list(vn::getitem(possible_methods_dict, group));
        possible.attr("sort")();
        for (py::handle name : possible) choices.append(name);
        py::object value = vn::call_method(trial, VN_NAME("suggest_categorical"), group, choices);
        empty = empty && value.is_none();
        drawn.emplace_back(py::reinterpret_borrow<py::object>(group), value);
    }
    if (empty) prune(kEmptyDraw);

    vn::call_method(smash_config, VN_NAME("reset_cache_dir"));
    try {
        for (const auto& [group, value] : drawn)
            if (!value.is_none()) vn::setitem(smash_config, group, value);
    } catch (py::error_already_set& e) {
        if (!e.matches(G[VN_NAME("ForbiddenValueError")])) throw;
        prune(kForbiddenDraw);
    }
    vn::call(G[VN_NAME("sample_hyperparameters_with_trial")], trial, smash_config);
    return py::reinterpret_borrow<py::object>(smash_config);
}

// ---------------------------------------------------------------------------------------------
// Trials

bool is_base_trial(py::handle trial) {
    for (py::handle value : trial.attr(VN_NAME("params")).attr("values")())
        if (!value.is_none()) return false;
    return true;
}

py::list get_successful_trials(py::handle trial) {
    py::object complete = complete_state();
    py::list out;
    for (py::handle t : trial.attr(VN_NAME("study")).attr(VN_NAME("trials")))
        if (is_complete(t, complete)) out.append(t);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Files of the run folder: each is written whole or not at all

// Each file through `vn::write_whole` (a temporary file in the same folder, synced and renamed over it).
void write_atomically(py::handle path, py::handle fill) {
    vn::write_whole(path, [&](py::handle temporary) { vn::call(fill, temporary); });
}

// `smash_config.save_to_json(folder)`, the folder written whole: the configuration is saved into a temporary
// folder beside it (the host may write subfolders: a tokenizer, a processor), which then takes the place of
// `folder` in one step. Missing parents are made first; an existing `folder` is replaced, not merged into.
void save_config_atomically(py::handle smash_config, py::handle folder) {
    py::object os = G[VN_NAME("os")];
    py::object name = vn::call_method(folder, VN_NAME("rstrip"), py::str("/"));
    py::object parent = vn::call(os.attr("path").attr("dirname"), name);
    if (vn::truthy(parent)) vn::call_kw(os.attr("makedirs"), {parent}, {{VN_NAME("exist_ok"), Py_True}});
    vn::write_whole_folder(folder, [&](py::handle staging) {
        vn::call_method(smash_config, VN_NAME("save_to_json"), staging);
    });
}

// The run folders of searches with this `log_dir` (named by "optagent_run_" and four hexadecimal digits, in
// the folder that `log_dir` + "optagent_run_" names) settled as the folder writer settles a folder it writes
// into (`vn::settle_folder`). A search writes its run folder from one process and never again, so nothing
// else would put back a trial folder that a killed search was replacing on a file system without the folder
// exchange: the next search with the same `log_dir` does, as it starts and as it finishes.
void settle_run_folders(py::handle log_dir) {
    py::object os = G[VN_NAME("os")];
    py::object path = os.attr("path");
    py::object prefix =
        vn::call(os.attr("fsencode"), py::reinterpret_borrow<py::object>(log_dir) + py::str(kRunFolderPrefix));
    py::object parent = vn::call(path.attr("dirname"), prefix);
    if (!vn::truthy(parent)) parent = py::bytes(".");
    const std::string start = py::bytes(vn::call(path.attr("basename"), prefix));
    py::object entries;
    try {
        entries = vn::call(os.attr("listdir"), parent);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;  // no folder yet, or one that cannot be read: nothing to settle
    }
    for (py::handle entry : entries) {
        const std::string name = py::bytes(py::reinterpret_borrow<py::object>(entry));
        if (name.size() != start.size() + 4 || name.compare(0, start.size(), start) != 0 ||
            name.find_first_not_of("0123456789abcdef", start.size()) != std::string::npos)
            continue;
        py::object folder = vn::call(path.attr("join"), parent, entry);
        if (vn::truthy(vn::call(path.attr("isdir"), folder))) vn::settle_folder(folder);
    }
}

// ---------------------------------------------------------------------------------------------
// Study callbacks

// `log_dir` + "optagent_run_" + four hex digits + "/", drawn again while such a folder exists: a name
// taken by an earlier run must not end this one.
py::object new_run_folder(py::handle log_dir) {
    py::object exists = G[VN_NAME("os")].attr("path").attr("exists");
    while (true) {
        std::string hex = vn::str_of(vn::call(G[VN_NAME("uuid")].attr("uuid4"))).substr(0, 4);
        py::object folder = py::reinterpret_borrow<py::object>(log_dir) + py::str(kRunFolderPrefix + hex + "/");
        if (!vn::truthy(vn::call(exists, folder))) return folder;
    }
}

void best_trial_callback(py::handle study, py::handle, py::handle state) {
    if (!vn::hasattr(study, VN_NAME("saved_trials_folder"))) {
        py::object folder = new_run_folder(study.attr(VN_NAME("log_dir")));
        vn::set(study, VN_NAME("saved_trials_folder"), folder);
        vn::call(G[VN_NAME("os")].attr("makedirs"), folder);
    }
    py::object folder = study.attr(VN_NAME("saved_trials_folder"));
    py::object smash_config = study.attr(VN_NAME("smash_config"));
    py::object objectives = study.attr(VN_NAME("objectives"));

    py::list front = vn::new_list(study.attr(VN_NAME("best_trials")));
    py::set numbers;
    for (py::handle t : front) numbers.add(t.attr(VN_NAME("number")));
    if (vn::compare(numbers, state.attr(VN_NAME("previous_pareto_trials")), Py_EQ)) return;

    log("info", kRule);
    // A member's folder number: 1 + the complete trials listed before it.
    py::object complete = complete_state();
    std::vector<long long> complete_before{0};
    for (py::handle t : study_trials(study)) complete_before.push_back(complete_before.back() + (is_complete(t, complete) ? 1 : 0));

    py::list saved;
    for (std::size_t i : descending_order(first_values(front))) {
        py::object member = front[i];
        const long long number = vn::get_int(member, VN_NAME("number"));
        const long long k =
            1 + complete_before[static_cast<std::size_t>(std::clamp<long long>(number, 0, complete_before.size() - 1))];
        if (vn::truthy(vn::call(G[VN_NAME("is_base_trial")], member)))
            log("info", kBaseOnFront);
        else
            log("info", "Trial " + std::to_string(k) + " is on the pareto front with results:");
        log_results(objectives, member.attr(VN_NAME("values")));

        vn::call_method(smash_config, VN_NAME("flush_configuration"));
        vn::call_method(smash_config, VN_NAME("load_dict"), member.attr(VN_NAME("params")));
        // The member's folder appears (or is replaced) whole, nested folders included.
        py::object trial_folder = folder + py::str("trial_" + std::to_string(k) + "/");
        vn::call(G[VN_NAME("_save_config_atomically")], smash_config, trial_folder);
        vn::call_method(smash_config, VN_NAME("flush_configuration"));
        saved.append(py::int_(k));
    }
    log("info", kRule);

    // Folders of trials that left the front go; an entry's trial number is the piece after "trial_". A
    // temporary of the folder writer is none of them (one left by a killed writer goes with the next write).
    py::object os = G[VN_NAME("os")];
    for (py::handle entry : vn::call(os.attr("listdir"), folder)) {
        if (vn::is_temporary_name(entry)) continue;
        py::int_ number(vn::getitem(entry.attr("split")("_"), 1LL));  // int(text), its ValueError included
        if (!vn::contains(saved, number))
            vn::call(G[VN_NAME("shutil")].attr("rmtree"), vn::call(os.attr("path").attr("join"), folder, entry));
    }
    vn::set(state, VN_NAME("previous_pareto_trials"), numbers);
}

void n_complete_trials_callback(py::handle study, py::handle, vn::Int n_trials, double trial_factor) {
    py::list trials = study_trials(study);
    py::object complete = complete_state();
    long long n_complete = 0;
    for (py::handle t : trials) n_complete += is_complete(t, complete) ? 1 : 0;
    if (n_complete > n_trials.value) vn::call_method(study, VN_NAME("stop"));
    if (static_cast<double>(trials.size()) > static_cast<double>(n_trials.value) * trial_factor) {
        log("error", kTrialLimit);
        vn::call_method(study, VN_NAME("stop"));
    }
}

// ---------------------------------------------------------------------------------------------
// Final choice

py::object construct_final_config(py::handle study, py::handle smash_config) {
    log("info", kDeterminingKnee);
    py::list front = vn::new_list(study.attr(VN_NAME("best_trials")));
    std::vector<std::vector<double>> points;
    for (py::handle t : front) {
        std::vector<double> row;
        for (py::handle v : t.attr(VN_NAME("values"))) row.push_back(vn::expect_float(v, "value"));
        points.push_back(std::move(row));
    }
    if (points.empty()) vn::raise(PyExc_ValueError, "The study has no complete trial to choose from.");
    py::list directions = vn::new_list(study.attr(VN_NAME("directions")));
    std::vector<bool> negate(points[0].size(), false);
    for (std::size_t j = 1; j < negate.size() && j < directions.size(); ++j)
        negate[j] = vn::compare(directions[j], directions[0], Py_EQ);

    py::object chosen = front[knee_index(std::move(points), negate)];
    vn::call_method(smash_config, VN_NAME("flush_configuration"));
    vn::call_method(smash_config, VN_NAME("load_dict"), chosen.attr(VN_NAME("params")));
    vn::call_method(smash_config, VN_NAME("reset_cache_dir"));
    vn::set_bool(smash_config, VN_NAME("_prepare_saving"), true);

    log("info", kOptimalFound + vn::str_of(smash_config));
    log("info", kOptimalResults);
    log_results(study.attr(VN_NAME("objectives")), chosen.attr(VN_NAME("values")));
    return py::reinterpret_borrow<py::object>(smash_config);
}

// ---------------------------------------------------------------------------------------------
// Logging scope

void context_init(py::handle self, py::handle verbose) {
    vn::set(self, VN_NAME("verbose"), verbose);
    vn::set(self, VN_NAME("velto_logger_context"), vn::call(G[VN_NAME("VeltoLoggerContext")], verbose));
}

void context_enter(py::handle self) {
    py::object logging = G[VN_NAME("optuna")].attr("logging");
    const bool verbose = vn::truthy(self.attr(VN_NAME("verbose")));
    vn::call(logging.attr("set_verbosity"), logging.attr(verbose ? "DEBUG" : "ERROR"));
    vn::call(G[VN_NAME("transformers_logging")].attr("disable_progress_bar"));
    vn::call_method(self.attr(VN_NAME("velto_logger_context")), VN_NAME("__enter__"));
}

void context_exit(py::handle self, py::handle exc_type, py::handle exc_value, py::handle traceback) {
    vn::call_method(self.attr(VN_NAME("velto_logger_context")), VN_NAME("__exit__"), exc_type, exc_value, traceback);
    vn::call(G[VN_NAME("transformers_logging")].attr("enable_progress_bar"));
}

}  // namespace

PYBIND11_MODULE(agent_search_tools, m) {
    vn::Module mod(m, G);
    mod.import_module("os", "os");
    mod.import_module("shutil", "shutil");
    mod.import_module("uuid", "uuid");
    mod.import_module("optuna", "optuna");
    for (const char* kind : {"CategoricalHyperparameter", "Constant", "OrdinalHyperparameter",
                             "UniformFloatHyperparameter", "UniformIntegerHyperparameter"})
        mod.import("ConfigSpace", kind);
    mod.import("ConfigSpace.exceptions", "ForbiddenValueError");
    mod.import("velto", "SmashConfig");
    mod.import("velto.config.smash_space", "ALGORITHM_GROUPS");
    mod.import("velto.logging.logger", "VeltoLoggerContext");
    mod.import("velto.logging.logger", "velto_logger");
    mod.import_module("transformers.utils.logging", "transformers_logging");
    mod.import("veltix.tuning_agent.quick_search", "check_configuration_compatibility");

    mod.def("construct_possible_methods_dict", {"model", "smash_config", "currently_supported_groups"},
            construct_possible_methods_dict,
            "For each group, the algorithms of the group (in declared order) that fit `model` alone.");
    mod.def("sample_configuration", {"trial", "currently_supported_groups", "possible_methods_dict", "smash_config"},
            sample_configuration,
            "Draw one algorithm or none per group and the chosen algorithms' hyperparameters into `smash_config`; "
            "an empty or forbidden draw prunes the trial.");
    mod.def("sample_hyperparameters_with_trial", {"trial", "smash_config"}, sample_hyperparameters_with_trial,
            "Draw every active hyperparameter of `smash_config` with `trial` and write it.");
    mod.def("is_base_trial", {"trial"}, is_base_trial, "Whether every parameter of `trial` is None.");
    mod.def("get_successful_trials", {"trial"}, get_successful_trials,
            "The COMPLETE trials of the running trial's study, in the study's order.");

    mod.def("_write_atomically", {"path", "fill"}, write_atomically,
            "Write the file `path` whole or not at all: `fill(temporary_path)` writes a temporary file in the same "
            "folder, which is synced and renamed over `path`; on failure it is removed and the error passes on.");
    mod.def("_save_config_atomically", {"smash_config", "folder"}, save_config_atomically,
            "`smash_config.save_to_json(folder)` with the folder written whole: saved into a temporary folder "
            "beside it, which then takes its place in one step.");
    mod.def("_settle_run_folders", {"log_dir"}, settle_run_folders,
            "Put back what killed writers left in the run folders of searches with this `log_dir` (on file systems "
            "without the folder exchange, the trial folder a killed search was replacing).");
    vn::Class(mod, "ParetoCBState", py::tuple(), "The Pareto front the Pareto callback last acted on.")
        .def("__init__", {"self"}, [](py::handle self) { vn::set(self, VN_NAME("previous_pareto_trials"), py::set()); })
        .finish();
    mod.def("best_trial_callback", {"study", "trial", "state"}, best_trial_callback,
            "When the study's Pareto front changed: log it and keep one configuration folder per member in the run "
            "folder.");
    mod.def("n_complete_trials_callback", {"study", "trial", "n_trials", vn::opt("trial_factor", 100.0)},
            n_complete_trials_callback,
            "Stop the study once more than `n_trials` trials are complete, or more than `n_trials * trial_factor` "
            "trials ran.");
    mod.def("construct_final_config", {"study", "smash_config"}, construct_final_config,
            "Load the knee point of the study's Pareto front into `smash_config` and return it.");

    vn::Class(mod, "TuningAgentLoggingContext", py::tuple(),
              "The search's logging scope: optuna's verbosity, transformers' progress bars off, the host's logging "
              "context.")
        .def("__init__", {"self", "verbose"}, context_init)
        .def("__enter__", {"self"}, context_enter)
        .def("__exit__", {"self", "exc_type", "exc_value", "traceback"}, context_exit)
        .finish();
}
