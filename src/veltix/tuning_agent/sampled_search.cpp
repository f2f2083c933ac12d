// Sampled search: a multi-objective optuna study over algorithm configurations. The unchanged model's
// evaluation enters the study as its first, complete trial; every further trial smashes and evaluates a
// deep copy of the model with a drawn configuration. The knee of the final Pareto front is returned, and
// written with the study into the run folder.
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

// Holds the Python names that the module init at the end of the file registers. The functions here
// call one another through it too: run_search finds construct_empty_trial by name, which in turn
// finds get_target_results_in_order, so renaming one means changing its lookups as well.
vn::Globals G;

// Starts with the backtick that closes the quote opened in get_target_results_in_order: a missing
// objective `latency` reads "Metric `'latency'` not found enough times in results."
constexpr const char* kNotEnough = "` not found enough times in results.";
constexpr const char* kBaseTrialInfo = "Initial base model evaluation.";
constexpr const char* kSettingUp = "Setting up search space for the TuningAgent...";
constexpr const char* kEvaluatingBase = "Evaluating base model...";
constexpr const char* kBaseResults = "Base results:";
constexpr const char* kPairwise = "Pairwise evaluation detected, evaluating base model against itself for reference.";
constexpr const char* kSelfComparison = "Self-comparison results:";
constexpr const char* kStarting = "Starting probabilistic search...";
constexpr const char* kDuplicate = "Skipping trial due to duplicate configuration...";
constexpr const char* kStudyName = "Velto Tuning Agent";
// Groups the search leaves alone.
constexpr const char* kUnsearchedGroups[] = {"recoverer", "pruner"};

// `level` is the name of the logger method to call, such as "info" or "debug". The message stays a
// Python object, so log_each can hand over results without turning them into strings first.
void log(const char* level, py::handle message) {
    vn::call_method(G[VN_NAME("velto_logger")], py::str(level), message);
}
void log(const char* level, const std::string& message) { log(level, py::str(message)); }

void log_each(py::handle results) {
    for (py::handle result : results) log("info", result);
}

// A logging scope of the host that lets only critical lines through unless `verbose`.
py::object quiet_context(py::handle verbose) {
    return vn::call_kw(G[VN_NAME("VeltoLoggerContext")], {},
                       {{VN_NAME("verbose"), verbose},
                        {VN_NAME("logging_level"), G[VN_NAME("logging")].attr("CRITICAL")}});
}

py::object evaluate_quietly(py::handle eval_agent, py::handle model, py::handle verbose) {
    return vn::with(quiet_context(verbose),
                    [&](py::object) { return vn::call_method(eval_agent, VN_NAME("evaluate"), model); });
}

// A parameter that must be exactly a list (a subclass or a tuple will not do).
void require_list(py::handle value, const char* name) {
    py::handle type = py::type::handle_of(value);
    if (!type.is(py::type::handle_of(py::list())))
        vn::raise(PyExc_TypeError, std::string("argument '") + name + "' must be list, not " +
                                       vn::str_of(type.attr("__name__")));
}

// ---------------------------------------------------------------------------------------------
// Objectives

py::tuple get_objective_direction_list(py::handle results, py::handle metrics_mapping, py::handle target_metrics) {
    // The two lists grow in step, so directions[i] belongs to objectives[i]. Results outside
    // `target_metrics` are dropped before the mapping is consulted and need no entry there. A name
    // that occurs twice in the results becomes two objectives.
    py::list directions, objectives;
    for (py::handle result : results) {
        py::object name = result.attr(VN_NAME("name"));
        if (!vn::contains(target_metrics, name)) continue;
        const bool higher = vn::truthy(vn::getitem(metrics_mapping, name).attr(VN_NAME("higher_is_better")));
        directions.append(py::str(higher ? "maximize" : "minimize"));
        objectives.append(name);
    }
    return py::make_tuple(directions, objectives);
}

// Each objective takes the first remaining result of its name and removes it. With results a=1,
// b=2, a=3 and objectives [a, a, b], the values are [1, 3, 2]. Values must line up with the
// study's directions, which is why they follow the objectives and not the evaluation's order.
py::list get_target_results_in_order(py::handle results, py::handle objectives) {
    // A separate list, because the matching below consumes it while the caller still needs its
    // results.
    py::list remaining = vn::new_list(results);
    py::list values;
    for (py::handle objective : objectives) {
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(remaining.size()) && found < 0; ++i)
            if (vn::compare(remaining[i].attr(VN_NAME("name")), objective, Py_EQ)) found = i;
        // Also reached when a name exists but has fewer results than the objectives ask for.
        // Inside a trial the study catches this error and carries on; while the base trial is
        // being built, it ends the search.
        if (found < 0) {
            const std::string message = "Metric `'" + vn::str_of(objective) + "'" + kNotEnough;
            log("error", message);
            vn::raise(PyExc_RuntimeError, message);
        }
        values.append(remaining[found].attr(VN_NAME("result")));
        // Without the removal, a repeated objective would receive the first result of its name
        // again.
        remaining.attr("pop")(found);
    }
    return values;
}

// Builds the trial that stands for the unchanged model: each algorithm group, including those the
// search skips, is set to None. Optuna requires params and distributions to have the same keys, so
// each group also gets a categorical distribution whose one choice is its own value.
py::object construct_empty_trial(py::handle base_results, py::handle objectives) {
    py::dict params, distributions;
    for (py::handle group : G[VN_NAME("ALGORITHM_GROUPS")]) vn::setitem(params, group, py::none());
    py::object categorical = G[VN_NAME("optuna")].attr("distributions").attr("CategoricalDistribution");
    for (auto item : params) {
        py::list only;
        only.append(item.second);
        vn::setitem(distributions, item.first, vn::call_kw(categorical, {}, {{VN_NAME("choices"), only}}));
    }
    py::object values = vn::call(G[VN_NAME("get_target_results_in_order")], base_results, objectives);
    py::object now = G[VN_NAME("datetime")].attr("datetime").attr("now");
    py::object start = vn::call(now);
    py::object complete = vn::call(now);
    py::dict user_attrs;
    user_attrs["info"] = py::str(kBaseTrialInfo);
    // Number and id are placeholders, as the study assigns its own when the trial is added.
    // `value` stays None because optuna refuses a trial that sets both `value` and `values`, and a
    // complete trial needs its values and a completion time.
    return vn::call_kw(G[VN_NAME("FrozenTrial")], {},
                       {{VN_NAME("number"), py::int_(-1)},
                        {VN_NAME("trial_id"), py::int_(-1)},
                        {VN_NAME("state"), G[VN_NAME("optuna")].attr("trial").attr("TrialState").attr("COMPLETE")},
                        {VN_NAME("value"), py::none()},
                        {VN_NAME("values"), values},
                        {VN_NAME("params"), params},
                        {VN_NAME("distributions"), distributions},
                        {VN_NAME("user_attrs"), user_attrs},
                        {VN_NAME("system_attrs"), py::dict()},
                        {VN_NAME("intermediate_values"), py::dict()},
                        {VN_NAME("datetime_start"), start},
                        {VN_NAME("datetime_complete"), complete}});
}

// ---------------------------------------------------------------------------------------------
// One trial. `search` is the dict of the search's state that the objective was bound to.

py::object smash_objective(py::handle search, py::handle trial) {
    // The keys read through this helper must match those run_search stores in the `search` dict.
    auto at = [&](const char* key) { return vn::getitem(search, py::str(key)); };
    py::object smash_config = at("smash_config");
    py::object verbose = at("verbose");
    // One configuration object serves all trials, so the previous draw has to be cleared before
    // the next is sampled into it.
    vn::call_method(smash_config, VN_NAME("flush_configuration"));
    py::object sampled = vn::call(G[VN_NAME("sample_configuration")], trial, at("currently_supported_groups"),
                                  at("possible_methods_dict"), smash_config);

    // A configuration is smashed once per search; a repeated draw (also of one that failed) is skipped
    // before any copy is made.
    py::object params = trial.attr(VN_NAME("params"));
    // This is the list run_search created, not a copy, so what is appended here is seen by later
    // trials. Params are dicts and cannot be hashed, hence a list compared by equality and not a
    // set.
    py::object completed = at("completed_trials");
    if (vn::contains(completed, params)) {
        log("debug", kDuplicate);
        // Optuna records a trial that raises this as pruned, neither failed nor complete.
        vn::raise_bare(G[VN_NAME("optuna")].attr(VN_NAME("TrialPruned")).ptr());
    }
    // Appended before the smash, so the list holds attempted configurations, whatever its name
    // says.
    vn::call_method(completed, VN_NAME("append"), params);

    py::object device_cast_fn = at("device_cast_fn");
    // The original must stay unsmashed, since later trials copy it again. It sits on the CPU by
    // now, so the copy starts there and is then cast to the configured device.
    py::object model_copy = vn::call(G[VN_NAME("copy")].attr("deepcopy"), at("model"));
    vn::call(device_cast_fn, model_copy, smash_config.attr(VN_NAME("device")));
    py::object results;
    vn::with(quiet_context(verbose), [&](py::object) {
        // The result replaces `model_copy`, so that the evaluation, the move to the CPU and the
        // later destroy act on the smashed model, even if smashing returned a new object.
        model_copy = vn::call_kw(G[VN_NAME("smash")], {},
                                 {{VN_NAME("model"), model_copy}, {VN_NAME("smash_config"), sampled}});
        results = vn::call_method(at("eval_agent"), VN_NAME("evaluate"), model_copy);
        // Back through the search's own cast function: a model that needs a custom one cannot be moved by
        // the host's.
        vn::call(device_cast_fn, model_copy, py::str("cpu"));
    });

    vn::call_method(model_copy, VN_NAME("destroy"));
    vn::call(G[VN_NAME("safe_memory_cleanup")]);
    vn::call(G[VN_NAME("shutil")].attr("rmtree"), smash_config.attr(VN_NAME("cache_dir")));

    // The running trial is not complete until this function returns, hence the added 1: when the
    // call returns three trials, this one is logged as "Trial 4".
    const Py_ssize_t trial_number = 1 + vn::length(vn::call(G[VN_NAME("get_successful_trials")], trial));
    log("info", "Trial " + std::to_string(trial_number) + " completed with results:");
    log_each(results);
    log("info", "Tested configuration: \n " + vn::str_of(smash_config));
    return vn::call(G[VN_NAME("get_target_results_in_order")], results, at("objectives"));
}

// ---------------------------------------------------------------------------------------------
// The search

py::list sorted_by_name(py::handle results) {
    // Sorts indices by name and then picks the items. The sort is stable, so results sharing a
    // name keep their relative order, which the k-th occurrence matching relies on: [b, a1, a2]
    // becomes [a1, a2, b].
    py::list items = vn::new_list(results);
    std::vector<std::pair<std::string, Py_ssize_t>> keys;
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(items.size()); ++i)
        keys.emplace_back(vn::expect_str(items[i].attr(VN_NAME("name")), "name"), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    py::list out;
    for (const auto& key : keys) out.append(items[key.second]);
    return out;
}

// `function` is looked up among the module's names, and its keyword arguments are fixed here.
// Optuna supplies the study and the finished trial when it calls the result.
py::object partial(const char* function, vn::KW bound) {
    return vn::call_kw(G[VN_NAME("partial")], {G[py::str(function)]}, {bound});
}

// The order of steps matters: the base evaluation comes first because directions and objectives
// are derived from its results, the study needs the directions to exist, and the base trial must
// enter the study before optimization starts.
py::object run_search(py::handle model, py::handle smash_config, py::handle task, py::handle device_cast_fn,
                      py::handle verbose, vn::Int seed, vn::Int n_trials, py::handle target_metrics,
                      py::handle log_dir) {
    vn::call(G[VN_NAME("_settle_run_folders")], log_dir);
    log("info", kSettingUp);
    py::list groups;
    for (py::handle group : G[VN_NAME("ALGORITHM_GROUPS")]) {
        // Skipped groups are left out of sampling only; the base trial still lists them, with
        // None.
        const bool searched = std::none_of(std::begin(kUnsearchedGroups), std::end(kUnsearchedGroups),
                                           [&](const char* skip) { return vn::compare(group, py::str(skip), Py_EQ); });
        if (searched) groups.append(group);
    }
    py::object possible = vn::call(G[VN_NAME("construct_possible_methods_dict")], model, smash_config, groups);
    py::list completed_trials;

    log("info", kEvaluatingBase);
    py::object eval_agent = vn::call(G[VN_NAME("EvaluationAgent")], task);
    py::object base_results = evaluate_quietly(eval_agent, model, verbose);
    log("info", kBaseResults);
    log_each(base_results);
    if (vn::truthy(vn::call_method(task, VN_NAME("is_pairwise_evaluation")))) {
        log("info", kPairwise);
        // The base model is wrapped with a configuration that names a compiler, though nothing is
        // smashed here. The second evaluation replaces the first, so objectives and base values
        // come from the self-comparison.
        py::object nonempty_config = vn::call(G[VN_NAME("SmashConfig")]);
        vn::setitem(nonempty_config, py::str("compiler"), py::str("torch_compile"));
        py::object wrapped =
            vn::call_kw(G[VN_NAME("VeltoModel")], {model}, {{VN_NAME("smash_config"), nonempty_config}});
        base_results = evaluate_quietly(eval_agent, wrapped, verbose);
        log("info", kSelfComparison);
        log_each(base_results);
    }
    // Fixes the order of the objectives by name, independent of the order in which the evaluation
    // returned them.
    base_results = sorted_by_name(base_results);

    py::dict metrics_mapping;
    // Keyed by `metric_name` because results are looked up by their `name`; the two must be equal
    // for each targeted result. If two metrics share a name, the later one stays.
    for (py::handle metric : task.attr(VN_NAME("metrics"))) vn::setitem(metrics_mapping, metric.attr(VN_NAME("metric_name")), metric);
    py::tuple directions_objectives =
        vn::unpack(vn::call(G[VN_NAME("get_objective_direction_list")], base_results, metrics_mapping, target_metrics), 2);
    py::object directions = directions_objectives[0], objectives = directions_objectives[1];

    // Done after the base evaluation, so that during the trials the device need not hold the
    // original beside the copy.
    vn::call(device_cast_fn, model, py::str("cpu"));
    py::object limit_callback = partial("n_complete_trials_callback", {VN_NAME("n_trials"), n_trials.obj});
    py::object optuna = G[VN_NAME("optuna")];
    py::object sampler = vn::call_kw(optuna.attr("samplers").attr("NSGAIISampler"), {}, {{VN_NAME("seed"), seed.obj}});
    // If no base result is named in `target_metrics`, `directions` is empty and optuna raises a
    // ValueError here.
    py::object study = vn::call_kw(optuna.attr("create_study"), {},
                                   {{VN_NAME("directions"), directions},
                                    {VN_NAME("sampler"), sampler},
                                    {VN_NAME("study_name"), py::str(kStudyName)}});
    // Not an optuna attribute, like `objectives` and `smash_config` below. Optuna passes the study
    // to its callbacks, so they can read these from it, and they are pickled along with it.
    vn::set(study, VN_NAME("log_dir"), log_dir);
    vn::call_method(study, VN_NAME("add_trial"), vn::call(G[VN_NAME("construct_empty_trial")], base_results, objectives));
    log("info", kStarting);
    vn::set(study, VN_NAME("objectives"), objectives);
    vn::set(study, VN_NAME("smash_config"), smash_config);

    py::dict search;
    search["model"] = model;
    search["smash_config"] = smash_config;
    search["device_cast_fn"] = device_cast_fn;
    search["verbose"] = verbose;
    search["currently_supported_groups"] = groups;
    search["possible_methods_dict"] = possible;
    search["completed_trials"] = completed_trials;
    search["eval_agent"] = eval_agent;
    search["objectives"] = objectives;
    // `__get__` binds the dict as the first argument, the way a method gets its self, so optuna
    // can call the objective with the trial alone.
    py::object objective = vn::function("smash_objective", "sampled_search.<locals>.smash_objective",
                                        G[VN_NAME("__name__")], {"search", "trial"}, smash_objective,
                                        "Smash and evaluate a copy of the model with the trial's configuration.")
                               .attr("__get__")(search);

    // The state object is created once and bound, so it persists from one trial's callback to the
    // next.
    py::object pareto_callback = partial("best_trial_callback", {VN_NAME("state"), vn::call(G[VN_NAME("ParetoCBState")])});
    py::list callbacks;
    // Optuna calls these in list order after each trial. A stop requested by the first takes
    // effect before the next trial, so the second still sees the last one.
    callbacks.append(limit_callback);
    callbacks.append(pareto_callback);
    py::tuple catch_all = py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception));
    // With no trial count and no timeout, the end of the study is left to the limit callback.
    // Catching Exception marks a trial that raises as failed and continues, while a
    // KeyboardInterrupt still ends the search.
    vn::call_kw(study.attr("optimize"), {objective},
                {{VN_NAME("n_trials"), Py_None}, {VN_NAME("callbacks"), callbacks}, {VN_NAME("catch"), catch_all}});

    py::object final_config = vn::call(G[VN_NAME("construct_final_config")], study, smash_config);
    // The folder must end in a separator because the next line concatenates: "runs/1/" gives
    // "runs/1/best_config". The join used for study.pkl works with or without one.
    py::object folder = study.attr(VN_NAME("saved_trials_folder"));
    py::object best_directory = folder + py::str("best_config");
    // Made with its missing parents and written whole: a reader never finds half a configuration.
    vn::call(G[VN_NAME("_save_config_atomically")], final_config, best_directory);
    // A study that does not pickle (a data module with a lambda `collate_fn`) leaves no truncated file behind.
    vn::call(G[VN_NAME("_write_atomically")],
             vn::call(G[VN_NAME("os")].attr("path").attr("join"), folder, py::str("study.pkl")),
             vn::call(G[VN_NAME("partial")], G[VN_NAME("joblib")].attr("dump"), study));
    vn::call(G[VN_NAME("_settle_run_folders")], log_dir);  // what a search killed meanwhile left
    return final_config;
}

py::object sampled_search(py::handle model, py::handle smash_config, py::handle task, py::handle device_cast_fn,
                          py::handle verbose, vn::Int seed, vn::Int n_trials, py::handle target_metrics,
                          py::handle log_dir) {
    // Both arguments are checked before the logging context is entered or any folder is touched,
    // so a wrong type fails before the costly evaluation.
    require_list(target_metrics, "target_metrics");
    vn::expect_str(log_dir, "log_dir");
    py::object context = vn::call(G[VN_NAME("TuningAgentLoggingContext")], verbose);
    return vn::with(context, [&](py::object) {
        return run_search(model, smash_config, task, device_cast_fn, verbose, seed, n_trials, target_metrics, log_dir);
    });
}

}  // namespace

PYBIND11_MODULE(sampled_search, m) {
    vn::Module mod(m, G);
    // Modules are bound, not their members, which is why the time is read as
    // `datetime.datetime.now`.
    for (const char* name : {"copy", "datetime", "logging", "os", "shutil", "joblib", "optuna"})
        mod.import_module(name, name);
    mod.import("functools", "partial");
    mod.import("optuna.trial", "FrozenTrial");
    mod.import("velto", "VeltoModel");
    mod.import("velto.config.smash_space", "ALGORITHM_GROUPS");
    mod.import("velto.engine.utils", "safe_memory_cleanup");
    mod.import("velto.evaluation.evaluation_agent", "EvaluationAgent");
    mod.import("velto.logging.logger", "VeltoLoggerContext");
    mod.import("velto.logging.logger", "velto_logger");
    mod.import("veltix", "SmashConfig");
    mod.import("veltix.smash", "smash");
    // The two callbacks are fetched by `partial` from plain strings, so their spelling here must
    // match the one in run_search.
    for (const char* name : {"TuningAgentLoggingContext", "ParetoCBState", "best_trial_callback",
                             "construct_final_config", "n_complete_trials_callback", "construct_possible_methods_dict",
                             "sample_configuration", "get_successful_trials", "_write_atomically",
                             "_save_config_atomically", "_settle_run_folders"})
        mod.import("veltix.tuning_agent.agent_search_tools", name);

    mod.def("get_objective_direction_list", {"results", "metrics_mapping", "target_metrics"},
            get_objective_direction_list,
            "(directions, objectives): one objective per result named in `target_metrics`, in the results' order.");
    mod.def("sampled_search",
            {"model", "smash_config", "task", "device_cast_fn", "verbose", "seed", "n_trials", "target_metrics",
             "log_dir"},
            sampled_search,
            "Search configurations for `model` with a multi-objective study and return `smash_config` holding the "
            "knee of the final Pareto front.");
    mod.def("construct_empty_trial", {"base_results", "objectives"}, construct_empty_trial,
            "The base model's evaluation as a complete trial whose groups are all None.");
    mod.def("get_target_results_in_order", {"results", "objectives"}, get_target_results_in_order,
            "The result of each objective in order; the k-th occurrence of a name takes its k-th result.");
}
