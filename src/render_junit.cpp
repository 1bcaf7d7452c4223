// JUnit XML as CI servers read it: a testsuite per plugin URI. In the full
// form a testcase per check and subject; in the compact form, the default, a
// testcase per finding shown and one passing testcase for each subject that
// shows none, since CI servers refuse reports of every check of hundreds of
// plugins (GitLab: 30 MB, 500,000 testcases). A finding that makes the plugin
// fail is a failure, a SKIP is skipped; a URI that could not be checked to the
// end gets one more testcase, "Plugin Run", with an error.
#include "render.h"
#include "signal_name.h"

namespace vetter {
namespace {

struct Counts {
    std::size_t tests = 0;
    std::size_t failures = 0;
    std::size_t errors = 0;
    std::size_t skipped = 0;

    Counts& operator+=(const Counts& o) {
        tests += o.tests;
        failures += o.failures;
        errors += o.errors;
        skipped += o.skipped;
        return *this;
    }
};

std::string attr(const char* name, std::string_view value) {
    return std::string(" ") + name + "=\"" + xml_escape(value, true) + "\"";
}

std::string count_attrs(const Counts& c) {
    return attr("tests", std::to_string(c.tests)) + attr("failures", std::to_string(c.failures)) +
           attr("errors", std::to_string(c.errors)) + attr("skipped", std::to_string(c.skipped));
}

std::string classname(const PluginRecord& plugin, const SubjectRecord& subject) {
    if (subject.kind == SubjectKind::PLUGIN || subject.kind == SubjectKind::RUN) return plugin.uri;
    return plugin.uri + " " + subject_name(subject);
}

// Whether the text report prints the outcome as an entry other than a pass.
bool is_entry(const OutcomeRecord& outcome) { return outcome.shown && outcome.status != Status::PASS; }

// The first word of the names of a table's tests.
const char* table_name(SubjectKind kind) {
    switch (kind) {
    case SubjectKind::PLUGIN: return "Plugin";
    case SubjectKind::PORT: return "Port";
    case SubjectKind::PARAMETER: return "Parameter";
    case SubjectKind::UI: return "UI";
    case SubjectKind::RUN: return "Run";
    }
    return "Plugin";
}

// The compact form's one testcase for a subject whose checks show nothing:
// "All 14 Port checks".
void clean_testcase(std::string& out, Counts& counts, const PluginRecord& plugin, const SubjectRecord& subject) {
    ++counts.tests;
    std::string name = "All ";
    name += std::to_string(subject.outcomes.size());
    name += ' ';
    name += table_name(subject.kind);
    name += " checks";
    out += "    <testcase" + attr("name", name) + attr("classname", classname(plugin, subject)) + "/>\n";
}

// Where GitLab and Jenkins point for a finding: the file, and the line when
// it is known.
std::string place_attrs(const RunRecord& run, const std::optional<SourceLocation>& place) {
    if (!place) return {};
    std::string out = attr("file", report_path(run, place->file).path);
    if (place->line > 0) out += attr("line", std::to_string(place->line));
    return out;
}

void testcase(std::string& out, Counts& counts, const RunRecord& run, const PluginRecord& plugin,
              const SubjectRecord& subject, const OutcomeRecord& outcome) {
    ++counts.tests;
    out += "    <testcase" + attr("name", outcome.test) + attr("classname", classname(plugin, subject));
    if (is_entry(outcome)) out += place_attrs(run, finding_place(plugin, outcome));
    if (!is_entry(outcome)) {
        out += "/>\n";
        return;
    }
    out += ">\n";
    const std::string label = status_label(outcome.status);
    if (outcome.status == Status::SKIP) {
        ++counts.skipped;
        out += "      <skipped" + attr("message", outcome.message) + "/>\n";
    } else if (outcome.fails) {
        ++counts.failures;
        out += "      <failure" + attr("message", outcome.message) + attr("type", label) + ">" +
               xml_escape(entry_text(outcome), false) + "</failure>\n";
    } else {
        // Shown, but not counted against the plugin: a warning or a note.
        out += "      <system-out>" + xml_escape(label + ": " + entry_text(outcome), false) + "</system-out>\n";
    }
    out += "    </testcase>\n";
}

std::string testsuite(const RunRecord& run, const PluginRecord& plugin, Counts& total) {
    const JunitForm form = run.junit;
    Counts counts;
    std::string cases;
    for (const SubjectRecord& subject : plugin.subjects) {
        if (form == JunitForm::FULL) {
            for (const OutcomeRecord& outcome : subject.outcomes)
                testcase(cases, counts, run, plugin, subject, outcome);
            continue;
        }
        bool clean = true;
        for (const OutcomeRecord& outcome : subject.outcomes) {
            if (!is_entry(outcome)) continue;
            clean = false;
            testcase(cases, counts, run, plugin, subject, outcome);
        }
        // A subject none of whose checks ran (a UI whose library was not
        // loaded) has no testcase, as in the full form.
        if (clean && !subject.outcomes.empty()) clean_testcase(cases, counts, plugin, subject);
    }
    if (plugin.crash) {
        // A failure of the plugin's whatever the masks, as in the text.
        ++counts.tests;
        ++counts.failures;
        const std::string message = crash_message(*plugin.crash);
        cases += "    <testcase" + attr("name", CRASH_TEST) + attr("classname", plugin.uri) +
                 place_attrs(run, plugin_place(plugin)) + ">\n";
        cases += "      <failure" + attr("message", message) + attr("type", "FAIL") + ">" +
                 xml_escape(message + "\nseeAlso: <" + CRASH_SEE_ALSO + ">\n", false) + "</failure>\n";
        cases += "    </testcase>\n";
    }
    if (const std::string message = plugin_problem(plugin); !message.empty()) {
        ++counts.tests;
        ++counts.errors;
        cases += "    <testcase" + attr("name", RUN_PROBLEM_TEST) + attr("classname", plugin.uri) + ">\n";
        cases += "      <error" + attr("message", message) + attr("type", plugin_state_name(plugin.state)) + "/>\n";
        cases += "    </testcase>\n";
    }
    total += counts;
    std::string out = "  <testsuite" + attr("name", plugin.uri) + count_attrs(counts) + ">\n";
    out += "    <properties>\n";
    out += "      <property" + attr("name", "state") + attr("value", plugin_state_name(plugin.state)) + "/>\n";
    out += "      <property" + attr("name", "pass") + attr("value", plugin.pass ? "true" : "false") + "/>\n";
    if (!plugin.data_file.empty()) {
        out += "      <property" + attr("name", "data_file") + attr("value", plugin.data_file) + "/>\n";
    }
    // Every suite of a run that a signal cut short says so, whichever of
    // them a reader takes.
    if (run.stop_signal != 0) {
        out += "      <property" + attr("name", "interrupted") + attr("value", signal_name(run.stop_signal)) + "/>\n";
    }
    out += "    </properties>\n";
    out += cases;
    out += "  </testsuite>\n";
    return out;
}

}  // namespace

std::string render_junit(const RunRecord& run) {
    Counts total;
    std::string suites;
    for (const PluginRecord& plugin : run.plugins) suites += testsuite(run, plugin, total);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites" + attr("name", TOOL_NAME) + count_attrs(total) + ">\n";
    out += suites;
    out += "</testsuites>\n";
    return out;
}

}  // namespace vetter
