// The JSON document: what the text report shows, as data (docs/formats.md).
#include <cmath>

#include "render.h"
#include "signal_name.h"
#include "summary.h"

namespace vetter {
namespace {

// Each bit is tested on its own, so the names come out in this fixed order whatever the bit values
// are. A mask holding LEVEL_FAIL and LEVEL_WARN gives ["warn", "fail"]; a mask with none of the
// four bits gives an empty array, not null.
Json level_list(uint32_t mask) {
    Json levels = Json::array();
    if ((mask & LEVEL_NOTE) != 0) levels.push("note");
    if ((mask & LEVEL_WARN) != 0) levels.push("warn");
    if ((mask & LEVEL_FAIL) != 0) levels.push("fail");
    if ((mask & LEVEL_PASS) != 0) levels.push("pass");
    return levels;
}

Json options_json(const RunRecord& run) {
    Json options = Json::object();
    options.set("show", level_list(run.show_mask));
    options.set("error", level_list(run.error_mask));
    options.set("pack", run.pack);
    options.set("documentation", run.debug);
    Json dirs = Json::array();
    for (const std::string& dir : run.include_dirs) dirs.push(dir);
    options.set("include_dirs", std::move(dirs));
    Json rules = Json::array();
    for (const WhitelistRule& rule : run.whitelist) {
        Json r = Json::object();
        r.set("uri_pattern", rule.uri_pattern);
        r.set("test_pattern", rule.test_pattern);
        rules.push(std::move(r));
    }
    options.set("whitelist", std::move(rules));
    // A negative job count means there is none to report. It is written as null, so the key is
    // present either way.
    options.set("jobs", run.jobs >= 0 ? Json(run.jobs) : Json());
    // The timeout counts as in force when there is a job count or when it was given explicitly.
    // With jobs at -1 and timeout_given false the value is null, even though timeout_s still holds
    // a number.
    options.set("timeout", run.jobs >= 0 || run.timeout_given ? Json(run.timeout_s) : Json());
    options.set("lv2_path", run.lv2_path);
    return options;
}

// Maps only the ASCII letters A to Z, so the result does not depend on the locale and other bytes
// pass through unchanged: 'F' is 5 past 'A' and becomes 'f'. The label must not be null, since a
// std::string is built from it.
std::string lower(const char* label) {
    std::string s = label;
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// Gives null when the finding has no location of its own. Unlike finding_place, it does not fall
// back to the plugin's data file, so a reader can tell the two cases apart.
Json location_json(const RunRecord& run, const std::optional<SourceLocation>& location) {
    if (!location) return {};
    Json l = Json::object();
    l.set("file", report_path(run, location->file).path);
    l.set("line", location->line);
    l.set("column", location->column);
    return l;
}

// Where in the runs of --run: the parts that apply.
Json place_json(const RunPlace& at) {
    Json place = Json::object();
    // The cast selects the integer form of Json and drops any fraction, so 44100.5 is written as
    // 44100. A rate of zero or below leaves the key out.
    if (at.rate > 0.0) place.set("rate", static_cast<int64_t>(at.rate));
    if (at.length > 0) place.set("block_length", at.length);
    // Written even when it is 0, unlike the other parts, whose keys are left out when they do not
    // apply.
    place.set("seed", at.seed);
    if (!at.phase.empty()) place.set("phase", at.phase);
    return place;
}

Json result_json(const RunRecord& run, const OutcomeRecord& outcome) {
    Json r = Json::object();
    r.set("test", outcome.test);
    r.set("status", lower(status_label(outcome.status)));
    // A passing check ends here with two keys, test and status. Keys added below this line appear
    // only on the other results.
    if (outcome.status == Status::PASS) return r;
    r.set("level", level_name(outcome.level));
    r.set("fails", outcome.fails);
    r.set("message", outcome.message);
    r.set("see_also", outcome.see_also);
    r.set("hint", outcome.hint);
    r.set("location", location_json(run, outcome.location));
    // This key, like run and reproduce below, is left out when there is no value instead of being
    // set to null.
    if (outcome.justification) r.set("justification", *outcome.justification);
    if (run.debug) r.set("documentation", outcome.documentation);
    if (outcome.run) r.set("run", place_json(*outcome.run));
    if (outcome.reproduce) r.set("reproduce", *outcome.reproduce);
    return r;
}

// Json keeps members in the order they are set, so the keys particular to a kind come first and
// the common ones, reported, pass and results, follow.
Json subject_json(const RunRecord& run, const SubjectRecord& subject) {
    Json s = Json::object();
    switch (subject.kind) {
    case SubjectKind::PLUGIN: break;
    case SubjectKind::RUN:
        // Rounds to one decimal by scaling: 12.34 becomes 123.4, then 123, then 12.3. Without a
        // measured cost the key is absent.
        if (subject.run_cost_ns) s.set("cost_ns_per_sample", std::round(*subject.run_cost_ns * 10.0) / 10.0);
        break;
    case SubjectKind::PORT:
        s.set("index", subject.index);
        s.set("symbol", subject.symbol);
        break;
    case SubjectKind::PARAMETER:
        s.set("uri", subject.uri);
        s.set("access", subject.writable ? "writable" : "readable");
        break;
    case SubjectKind::UI:
        s.set("uri", subject.uri);
        s.set("checked", subject.checked);
        break;
    }
    s.set("reported", subject.reported);
    s.set("pass", subject.pass);
    Json results = Json::array();
    for (const OutcomeRecord& outcome : subject.outcomes) {
        // Outcomes that are not shown are dropped here, while pass above is copied from the
        // record, so it cannot be recomputed from this list.
        if (outcome.shown) results.push(result_json(run, outcome));
    }
    s.set("results", std::move(results));
    return s;
}

Json plugin_json(const RunRecord& run, const PluginRecord& plugin) {
    Json p = Json::object();
    p.set("uri", plugin.uri);
    p.set("state", plugin_state_name(plugin.state));
    p.set("pass", plugin.pass);
    p.set("bundle", plugin.bundle_uri.empty() ? Json() : Json(plugin.bundle_uri));
    p.set("data_file", plugin.data_file.empty() ? Json() : Json(plugin.data_file));
    if (plugin.state == PluginState::KILLED) {
        p.set("signal", plugin.signal);
        // The key itself tells whether the step was still under way (in_step) or already over
        // (after_step), so at most one of the two appears.
        if (!plugin.last_step.empty()) p.set(plugin.in_last_step ? "in_step" : "after_step", plugin.last_step);
    }
    if (plugin.crash) {
        Json crash = Json::object();
        crash.set("subject", plugin.crash->subject);
        crash.set("how", plugin.crash->how);
        crash.set("step", plugin.crash->step);
        crash.set("message", crash_message(*plugin.crash));
        if (plugin.crash->run) crash.set("run", place_json(*plugin.crash->run));
        if (plugin.crash->reproduce) crash.set("reproduce", *plugin.crash->reproduce);
        p.set("crash", std::move(crash));
    }
    if (plugin.state == PluginState::CONFLICT) p.set("loaded_bundle", plugin.other_bundle);
    // These two stay null when the plugin has no subject of that kind, whereas the three lists
    // below become empty arrays.
    Json self;
    Json running;
    Json ports = Json::array();
    Json parameters = Json::array();
    Json uis = Json::array();
    for (const SubjectRecord& subject : plugin.subjects) {
        switch (subject.kind) {
        // Plugin and run hold a single value, so a later subject of the same kind would replace an
        // earlier one; the other kinds are appended in record order.
        case SubjectKind::PLUGIN: self = subject_json(run, subject); break;
        case SubjectKind::RUN: running = subject_json(run, subject); break;
        case SubjectKind::PORT: ports.push(subject_json(run, subject)); break;
        case SubjectKind::PARAMETER: parameters.push(subject_json(run, subject)); break;
        case SubjectKind::UI: uis.push(subject_json(run, subject)); break;
        }
    }
    // Set after the loop so that the order of the keys is the same whatever the order of the
    // subjects.
    p.set("plugin", std::move(self));
    p.set("run", std::move(running));
    p.set("ports", std::move(ports));
    p.set("parameters", std::move(parameters));
    p.set("uis", std::move(uis));
    return p;
}

Json tool_json() {
    Json tool = Json::object();
    tool.set("name", TOOL_NAME);
    tool.set("version", TOOL_VERSION);
    return tool;
}

}  // namespace

std::string render_json(const RunRecord& run) {
    Json doc = Json::object();
    doc.set("format_version", JSON_FORMAT_VERSION);
    doc.set("tool", tool_json());
    doc.set("options", options_json(run));
    // Only a run that a signal stopped has it; the URIs it left are not_checked.
    if (run.stop_signal != 0) doc.set("interrupted", signal_name(run.stop_signal));
    Json plugins = Json::array();
    RunSummary counts;
    for (const PluginRecord& plugin : run.plugins) {
        plugins.push(plugin_json(run, plugin));
        // Counted in the same pass that renders the plugins, so the summary below covers exactly
        // the plugins listed.
        counts.add(plugin);
    }
    doc.set("plugins", std::move(plugins));
    Json summary = Json::object();
    summary.set("plugins", counts.plugins);
    summary.set("failed", counts.failed);
    summary.set("exit_status", run.exit_status);
    summary.set("passed", counts.passed);
    summary.set("crashed", counts.crashed);
    summary.set("stopped", counts.stopped);
    // Depends on the same condition as interrupted, so the two keys appear together or not at all.
    if (run.stop_signal != 0) summary.set("not_checked", counts.not_checked);
    Json findings = Json::array();
    for (const FindingCount& f : counts.findings()) {
        Json finding = Json::object();
        finding.set("test", f.test);
        finding.set("level", level_name(f.level));
        finding.set("count", f.count);
        findings.push(std::move(finding));
    }
    summary.set("findings", std::move(findings));
    doc.set("summary", std::move(summary));
    return doc.dump();
}

std::string render_test_list_json() {
    Json doc = Json::object();
    doc.set("format_version", TEST_LIST_FORMAT_VERSION);
    doc.set("tool", tool_json());
    Json tests = Json::array();
    // The tables are flattened into one list; each test carries its table's subject kind, which
    // would otherwise be lost.
    for (const TestTable& table : test_tables()) {
        for (const TestItem& item : table.tests) {
            Json test = Json::object();
            test.set("name", item.name);
            test.set("subject", subject_kind_name(table.subject));
            Json findings = Json::array();
            for (const Finding* finding : item.findings) {
                Json f = Json::object();
                f.set("level", level_name(static_cast<uint32_t>(finding->level)));
                // A pack_level of 0 means the finding has none and becomes null, so level_name is
                // not asked to name 0.
                f.set("pack_level",
                      finding->pack_level != 0 ? Json(level_name(static_cast<uint32_t>(finding->pack_level))) : Json());
                f.set("message", finding->message);
                f.set("see_also", finding->see_also);
                f.set("hint", finding->hint);
                findings.push(std::move(f));
            }
            test.set("findings", std::move(findings));
            tests.push(std::move(test));
        }
    }
    doc.set("tests", std::move(tests));
    return doc.dump();
}

}  // namespace vetter
