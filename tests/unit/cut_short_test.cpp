// Checks cut short, as every format renders them: what arrived stays, and an
// entry says why the check ended.
#include <gtest/gtest.h>

#include <string>

#include "render.h"

namespace vetter {
namespace {

// A plugin whose own table handed over one failure before its check ended.
PluginRecord partial(PluginState state) {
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
    };
    const RunRecord run;
    for (const Case& c : cases) {
        PluginRecord p = partial(c.state);
        p.signal = c.signal;
        p.timeout_s = c.timeout_s;
        EXPECT_EQ(text_plugin_end({}, p), std::string("    [FAIL]  Plugin Run\n              ") + c.why +
                                              "\n              seeAlso: <http://lv2plug.in/ns/lv2core#Plugin>\n\n")
            << c.why;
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
    EXPECT_EQ(text_plugin_end({}, PluginRecord{}), "");
}

}  // namespace
}  // namespace vetter
