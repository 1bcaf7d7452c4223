// A fuzz target: one Turtle document as the one file of a plugin bundle (its
// manifest, so that it declares the plugins, UIs and classes it describes),
// and every plugin it declares checked in this process as vetter checks it,
// except that no library is ever opened. Every report format is rendered
// from the records, and the records go through what a child hands its
// parent. A text report with a control character other than a line end,
// lines that are not one per finding, or a document that is no valid UTF-8,
// stops the run like a crash.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bundle_args.h"
#include "host.h"
#include "options.h"
#include "record_io.h"
#include "render.h"
#include "runner.h"
#include "world.h"

namespace {

using namespace vetter;

std::string bundle_dir;  // ends in '/'

// The text report as it streams, and every record for the documents.
class Collect final : public RecordSink {
public:
    std::string text;
    std::string events;
    RunRecord run;

    void plugin_begin(const PluginRecord& plugin) override {
        text += text_plugin_begin(style_, plugin);
        events += serialise_event(ChildEvent::Kind::BEGIN, 0, plugin);
    }
    void subject(const PluginRecord& plugin, const SubjectRecord& subject) override {
        text += text_subject(style_, subject);
        events += serialise_event(ChildEvent::Kind::SUBJECT, 0, plugin, &subject);
    }
    void plugin_end(const PluginRecord& plugin) override {
        text += text_plugin_end(style_, plugin);
        events += serialise_event(ChildEvent::Kind::END, 0, plugin);
        run.plugins.push_back(plugin);
    }

private:
    TextStyle style_{false, true};
};

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "fuzz target: %s:\n%.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

// What a terminal shows as it is: printable text and line ends.
void expect_plain_lines(const char* what, std::string_view text) {
    if (valid_utf8(text) != text) fail(what, text);
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n') || u == 0x7F) fail(what, text);
    }
}

void expect_utf8(const char* what, std::string_view text) {
    if (valid_utf8(text) != text) fail(what, text);
}

// The bundle goes when the run ends.
void remove_bundle() {
    if (bundle_dir.empty()) return;
    unlink((bundle_dir + "manifest.ttl").c_str());
    rmdir(bundle_dir.c_str());
    rmdir(bundle_dir.substr(0, bundle_dir.size() - std::string_view("fuzz.lv2/").size()).c_str());
}

bool write_file(const std::string& path, const uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("LV2_PATH", VETTER_FUZZ_LV2_PATH, 1);
    char dir[] = "/tmp/vetter-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    bundle_dir = std::string(dir) + "/fuzz.lv2/";
    if (mkdir(bundle_dir.c_str(), 0700) != 0) std::abort();
    std::atexit(remove_bundle);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (bundle_dir.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    if (!write_file(bundle_dir + "manifest.ttl", data, size)) std::abort();

    Options options;
    options.show_mask = LEVEL_NOTE | LEVEL_WARN | LEVEL_FAIL | LEVEL_PASS;
    options.debug = true;
    options.in_process = true;
    options.data_only = true;
    std::vector<char*> args{bundle_dir.data()};
    World world;
    if (!world.ok()) std::abort();
    world.load(options, bundle_arguments(args));
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world.get());
    if (plugins == nullptr) return 0;

    Collect sink;
    const PluginArguments targets(args, world.named());
    for (const char* uri : targets.uris()) {
        host_begin_check(nullptr, {});
        check_plugin(options, world, plugins, uri, sink);
    }

    // To see what an input makes of the report.
    if (std::getenv("VETTER_FUZZ_SHOW") != nullptr) std::fwrite(sink.text.data(), 1, sink.text.size(), stdout);
    expect_plain_lines("a text report with a control character", sink.text);
    expect_utf8("a JSON report that is no UTF-8", render_json(sink.run));
    expect_utf8("a JUnit report that is no UTF-8", render_junit(sink.run));
    expect_utf8("a SARIF report that is no UTF-8", render_sarif(sink.run));
    // One line per finding shown, whatever the plugin data holds.
    for (const PluginRecord& plugin : sink.run.plugins) {
        const std::string lines = render_lines(sink.run, plugin);
        expect_plain_lines("lines with a control character", lines);
        std::size_t findings = plugin.crash || !plugin_problem(plugin).empty() ? 1 : 0;
        for (const SubjectRecord& subject : plugin.subjects) {
            for (const OutcomeRecord& o : subject.outcomes) {
                if (o.shown && o.status != Status::PASS && o.status != Status::SKIP) ++findings;
            }
        }
        if (static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) != findings)
            fail("lines that are not one per finding", lines);
    }
    // What a child would hand over reads back as the records it was made from.
    const std::vector<ChildEvent> events = parse_events(sink.events);
    std::size_t ends = 0;
    for (const ChildEvent& event : events) ends += event.kind == ChildEvent::Kind::END ? 1 : 0;
    if (ends != sink.run.plugins.size()) fail("records that do not read back", sink.events);
    return 0;
}
