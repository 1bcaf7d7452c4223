// Checks cut short and runs stopped by a signal, as every format renders them:
// what arrived stays, an entry says why the check ended, and a document of a
// stopped run says so.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "render.h"
#include "summary.h"

namespace vetter {
namespace {

// A plugin whose own table handed over one failure before its check ended.
PluginRecord partial(PluginState state) {
    // The record's own pass and complete flags keep their defaults, so a test that needs a
    // finished check has to set complete itself.
    PluginRecord p;
    p.uri = "http://example.org/amp";
    p.state = state;
    p.bundle_uri = "file:///b/amp.lv2/";
    p.data_file = "amp.ttl";
    SubjectRecord self;
    self.kind = SubjectKind::PLUGIN;
    self.uri = p.uri;
    self.reported = true;
    self.pass = false;
    OutcomeRecord name;
    name.test = "Plugin Name";
    name.status = Status::FAIL;
    name.level = LEVEL_FAIL;
    name.shown = true;
    name.fails = true;
    name.message = "doap:name not found";
    name.see_also = "http://lv2plug.in/ns/lv2core#Plugin";
    self.outcomes = {name};
    p.subjects = {self};
    return p;
}

TEST(CutShort, TextAndLinesSayWhyUnderWhatArrived) {
    // A row fills signal or timeout_s only where its sentence uses it: 7 becomes "longer than 7
    // s", while the other rows leave it at 0.
    struct Case {
        PluginState state;
        const char* signal;
        unsigned timeout_s;
        const char* why;
    };
    const Case cases[] = {
        {PluginState::TIMED_OUT, "", 7, "the check of this URI took longer than 7 s"},
        {PluginState::KILLED, "SIGSEGV", 0, "the check ended with SIGSEGV"},
        {PluginState::NO_REPORT, "", 0, "the check ended before handing over all of its results"},
        {PluginState::NOT_STARTED, "", 0, "no process could be started for the check"},
        {PluginState::NOT_CHECKED, "SIGTERM", 0, "not checked: the run was interrupted by SIGTERM"},
    };
    // This run has no stop signal set, so the SIGTERM in the NOT_CHECKED row can only come from
    // the plugin record.
    const RunRecord run;
    for (const Case& c : cases) {
        // A fresh record for each row keeps one row's signal or timeout out of the next.
        PluginRecord p = partial(c.state);
        p.signal = c.signal;
        p.timeout_s = c.timeout_s;
        // text_plugin_end adds only the Plugin Run entry; the doap:name finding is missing here
        // because text_subject writes a subject's findings.
        EXPECT_EQ(text_plugin_end({}, p), std::string("    [FAIL]  Plugin Run\n              ") + c.why +
                                              "\n              seeAlso: <http://lv2plug.in/ns/lv2core#Plugin>\n\n")
            << c.why;
        // The lines format renders the whole record at once, so the finding that arrived comes
        // first and the reason second.
        EXPECT_EQ(render_lines(run, p), std::string("/b/amp.lv2/amp.ttl: error: doap:name not found [Plugin Name] "
                                                    "<http://example.org/amp>\n/b/amp.lv2/amp.ttl: error: ") +
                                            c.why + " [Plugin Run] <http://example.org/amp>\n")
            << c.why;
    }
    // A check that ran to its end has nothing more to say, and a URI that
    // names no plugin is told of on standard error alone.
    PluginRecord checked = partial(PluginState::CHECKED);
    checked.complete = true;
    EXPECT_EQ(text_plugin_end({}, checked), "\n");
    // A default record yields nothing at all, not even the blank line that closes a checked
    // plugin.
    EXPECT_EQ(text_plugin_end({}, PluginRecord{}), "");
}

// A run of two URIs: one checked, one left when SIGTERM stopped the run.
RunRecord stopped_run(int stop_signal) {
    RunRecord run;
    PluginRecord checked = partial(PluginState::CHECKED);
    OutcomeRecord passed;
    passed.test = "Plugin Name";
    checked.subjects.front().outcomes = {passed};
    checked.subjects.front().pass = true;
    checked.pass = checked.complete = true;
    // This record has no subjects and no bundle, so whatever a report says about it comes from its
    // URI, state and signal.
    PluginRecord left;
    left.uri = "http://example.org/left";
    left.state = PluginState::NOT_CHECKED;
    left.signal = "SIGTERM";
    run.plugins = {checked, left};
    run.stop_signal = stop_signal;
    // SIGTERM is 15, so the status is 128 + 15 = 143, the number expected in the JSON and SARIF
    // documents.
    run.exit_status = stop_signal != 0 ? 128 + stop_signal : 0;
    return run;
}

std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

bool has(const std::string& text, const std::string& piece) { return count(text, piece) > 0; }

TEST(Interrupted, DocumentsSayItAndTheStatus) {
    const RunRecord run = stopped_run(SIGTERM);
    const std::string json = render_json(run);
    // The line breaks and indentation in the expected text also pin the order: the mark stands
    // directly before the plugin list.
    EXPECT_TRUE(has(json, "\n  \"interrupted\": \"SIGTERM\",\n  \"plugins\": [")) << json;
    EXPECT_TRUE(has(json, "\"state\": \"not_checked\"")) << json;
    // The URI left over does not count as failed, yet the exit status is still nonzero because of
    // the signal.
    EXPECT_TRUE(has(json, "\"failed\": 0,\n    \"exit_status\": 143,")) << json;
    EXPECT_TRUE(has(json, "\"stopped\": 0,\n    \"not_checked\": 1,")) << json;
    const std::string sarif = render_sarif(run);
    EXPECT_TRUE(has(sarif,
                    "\"executionSuccessful\": false,\n          \"exitCode\": 143,\n"
                    "          \"exitCodeDescription\": \"interrupted by SIGTERM\",\n"
                    "          \"exitSignalName\": \"SIGTERM\",\n          \"exitSignalNumber\": 15,"))
        << sarif;
    EXPECT_TRUE(has(sarif, "<http://example.org/left>: not checked: the run was interrupted by SIGTERM")) << sarif;
    const std::string junit = render_junit(run);
    // One mark in each suite.
    EXPECT_EQ(count(junit, "<property name=\"interrupted\" value=\"SIGTERM\"/>"), 2U) << junit;
    EXPECT_TRUE(has(junit, "<error message=\"not checked: the run was interrupted by SIGTERM\" type=\"not_checked\"/>"))
        << junit;
}

TEST(Interrupted, NoMarkWithoutASignal) {
    // The second plugin is still NOT_CHECKED with SIGTERM here, which shows that the document
    // marks depend on the run's stop_signal and not on its plugins.
    const RunRecord run = stopped_run(0);
    EXPECT_FALSE(has(render_json(run), "interrupted"));
    // The colon limits this to the summary's key; "not_checked" may still appear as the plugin's
    // state.
    EXPECT_FALSE(has(render_json(run), "\"not_checked\":"));
    const std::string sarif = render_sarif(run);
    EXPECT_TRUE(has(sarif, "\"executionSuccessful\": true,\n          \"exitCode\": 0,\n")) << sarif;
    EXPECT_FALSE(has(sarif, "exitSignal"));
    // The quotes matter, since an error message may contain the word interrupted; only the
    // property name must be absent.
    EXPECT_FALSE(has(render_junit(run), "\"interrupted\""));
}

TEST(Summary, URIsNotCheckedNeitherPassNorFail) {
    RunSummary summary;
    // Looping over a data member of the returned temporary keeps the whole record alive until the
    // loop ends.
    for (const PluginRecord& p : stopped_run(SIGTERM).plugins) summary.add(p);
    summary.add(partial(PluginState::KILLED));
    // The killed check counts as both failed and crashed, so 1 passed, 1 failed and 1 not checked
    // make up the 3 URIs. Its Plugin Name failure is the only one counted, as the checked plugin's
    // outcome of that name passed.
    EXPECT_EQ(summary_line(summary),
              "3 plugin URIs checked: 1 passed, 1 failed, 1 crashed, 0 stopped, 1 not checked; most frequent "
              "findings: Plugin Name (fail) 1");
    RunSummary plain;
    plain.add(partial(PluginState::KILLED));
    // With no URI left unchecked, the "not checked" count is dropped from the line instead of
    // being shown as 0.
    EXPECT_EQ(summary_line(plain),
              "1 plugin URI checked: 0 passed, 1 failed, 1 crashed, 0 stopped; most frequent findings: Plugin Name "
              "(fail) 1");
}

}  // namespace
}  // namespace vetter
