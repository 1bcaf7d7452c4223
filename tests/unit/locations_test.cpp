// The places the runner gives findings, over the located fixture: each
// finding is on a line of its own (or at its subject's description, for
// something missing), and the preset file's syntax error is where serd
// stopped.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "locate.h"
#include "runner.h"
#include "turtle_index.h"
#include "world.h"

namespace vetter {
namespace {

constexpr const char* PLUGIN = "http://example.org/vetter/located";

class NoSink : public RecordSink {
public:
    void plugin_begin(const PluginRecord&) override {}
    void subject(const PluginRecord&, const SubjectRecord&) override {}
    void plugin_end(const PluginRecord&) override {}
};

std::string bundle_dir() { return VETTER_FIXTURES "/located.lv2/"; }

// "file:line:column" with the file relative to the bundle, or "none".
std::string place(const OutcomeRecord& outcome, const std::string& bundle) {
    if (!outcome.location) return "none";
    std::string file = outcome.location->file;
    if (file.starts_with(bundle)) file.erase(0, bundle.size());
    return file + ":" + std::to_string(outcome.location->line) + ":" + std::to_string(outcome.location->column);
}

TEST(Locations, EveryFindingOfTheLocatedFixtureSitsOnItsLine) {
    const std::string bundle = bundle_dir();
    Options options;
    options.include_dirs = {bundle};
    World world;
    ASSERT_TRUE(world.ok());
    world.load(options);
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world.get());
    host_begin_check(nullptr, {});
    NoSink sink;
    const PluginRecord record = check_plugin(options, world, plugins, PLUGIN, sink);
    ASSERT_EQ(record.state, PluginState::CHECKED);

    struct Expected {
        const char* subject;
        const char* test;
        const char* at;
    };
    // The plugin's description is its type in located.ttl, not the
    // manifest's; a port's is its `a` inside its brackets.
    const Expected expected[] = {
        {PLUGIN, "Plugin License", "located.ttl:20:5"},
        {PLUGIN, "Plugin Author Name", "located.ttl:18:5"},
        {PLUGIN, "Plugin Author Email", "located.ttl:18:5"},
        {PLUGIN, "Plugin Author Homepage", "located.ttl:18:5"},
        {PLUGIN, "Plugin Project", "located.ttl:18:5"},
        // The third object of a list, at that object.
        {PLUGIN, "Plugin Features", "located.ttl:24:58"},
        {PLUGIN, "Plugin Shortdesc", "located.ttl:18:5"},
        {PLUGIN, "Plugin Patch", "located.ttl:25:5"},
        {PLUGIN, "Plugin Turtle", "presets.ttl:6:22"},
        {"{0 : level}", "Port Properties", "located.ttl:34:9"},
        {"{0 : level}", "Port Range", "located.ttl:36:9"},
        {"{0 : level}", "Port Group", "located.ttl:28:9"},
        {"{1 : meter}", "Port Comment", "located.ttl:39:9"},
        {"{1 : meter}", "Port Group", "located.ttl:39:9"},
        {"{1 : meter}", "Port Units", "located.ttl:39:9"},
        {"http://example.org/vetter/located#gain", "Parameter Range", "located.ttl:15:5"},
        {"http://example.org/vetter/located#gain", "Parameter Unit", "located.ttl:10:5"},
        {"http://example.org/vetter/located#ui", "UI Mixed DSP/UI", "manifest.ttl:13:5"},
    };
    std::vector<std::string> found;
    for (const SubjectRecord& subject : record.subjects) {
        std::string name = subject.uri;
        if (subject.kind == SubjectKind::PORT) {
            name.assign(1, '{');
            name += std::to_string(subject.index);
            name += " : ";
            name += subject.symbol;
            name.push_back('}');
        }
        for (const OutcomeRecord& outcome : subject.outcomes) {
            if (outcome.status == Status::PASS) {
                EXPECT_FALSE(outcome.location) << outcome.test;
                continue;
            }
            found.push_back(name + " " + outcome.test + " " + place(outcome, bundle));
            EXPECT_TRUE(outcome.location->file.starts_with("/")) << outcome.test;
        }
    }
    std::vector<std::string> wanted;
    for (const Expected& e : expected) wanted.push_back(std::string(e.subject) + " " + e.test + " " + e.at);
    EXPECT_EQ(found, wanted);
}

// A port's record is placed at the port whose lv2:index is written as its
// number: plain digits without a leading zero, the first such port when
// several share it; an index no port is written with has no node.
TEST(Locations, PortsAreFoundByTheIndexWrittenForThem) {
    const TurtleIndex index = TurtleIndex::read_text(R"(@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
<urn:p> lv2:port <urn:one>, <urn:one-again>, <urn:zero-two>, <urn:zero>, <urn:huge>, <urn:minus>, <urn:three> .
<urn:one> lv2:index 1 .
<urn:one-again> lv2:index 1 .
<urn:zero-two> lv2:index "02" .
<urn:zero> lv2:index 0 .
<urn:huge> lv2:index 4294967298 .
<urn:minus> lv2:index -2 .
<urn:three> lv2:index 3 .
<urn:other> lv2:index 2 .
)",
                                                     "/ports.ttl");
    ASSERT_TRUE(index.errors().empty());
    const std::vector<std::string_view> nodes = port_nodes(index, "urn:p", 3);
    EXPECT_EQ(nodes, (std::vector<std::string_view>{"urn:zero", "urn:one", ""}));
    EXPECT_EQ(port_nodes(index, "urn:p", 4).back(), "urn:three");
    EXPECT_TRUE(port_nodes(index, "urn:nothing", 2) == (std::vector<std::string_view>{"", ""}));
}

}  // namespace
}  // namespace vetter
