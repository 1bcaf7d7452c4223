#include "vetter.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "cli.h"
#include "host.h"
#include "options.h"
#include "parallel.h"
#include "report.h"
#include "runner.h"
#include "world.h"

namespace vetter {
namespace {

// Some plugins open a Qt application in their audio code and abort without a
// display, which is what a CI job has. vetter never shows anything, so give Qt
// its off-screen platform unless the user chose one or a display exists.
// An empty variable names no display either.
bool set_and_not_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

void prefer_offscreen_qt() {
    if (set_and_not_empty("DISPLAY") || set_and_not_empty("WAYLAND_DISPLAY") ||
        std::getenv("QT_QPA_PLATFORM") != nullptr) {
        return;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

bool passed(const PluginRecord& record) { return record.pass; }

// Every plugin URI argument, here or in children; returns how many failed.
int check_all(const Options& options, const World& world, const LilvPlugins* plugins, std::span<char* const> uris) {
    int failed = 0;
    if (options.jobs < 0) {
        for (const char* uri : uris) {
            if (!passed(check_plugin(options, world, plugins, uri, report_sink()))) ++failed;
        }
        return failed;
    }
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned jobs =
        options.jobs > 0 ? static_cast<unsigned>(options.jobs) : static_cast<unsigned>(std::max(cores, 1L));
    return check_in_children(
        uris, jobs, options.timeout_s,
        [&](const char* uri, std::FILE* records) {
            return passed(check_plugin(options, world, plugins, uri, report_enter_child(records)));
        },
        report_take_child);
}

}  // namespace

int vetter_main(int argc, char** argv) {
    Options parsed;
    int first_uri = 0;
    switch (parse_command_line(parsed, argc, argv, &first_uri)) {
    case ParseResult::EXIT_OK: return 0;
    case ParseResult::EXIT_ERROR: return -1;
    case ParseResult::LIST_TESTS: return report_test_list(parsed) ? 0 : -1;
    case ParseResult::RUN: break;
    }
    const Options& options = parsed;
    if (!report_open(options)) return -1;

    if (!options.quiet) print_banner(argv[0]);
    host_install_crash_handler();
    prefer_offscreen_qt();
    World world;
    if (!world.ok()) return -1;
    world.load(options);

    int result = -1;
    if (const LilvPlugins* plugins = lilv_world_get_all_plugins(world.get())) {
        const int failed = check_all(options, world, plugins, std::span<char* const>(argv + first_uri, argv + argc));
        // A count of 256 must not wrap to a status that reads as success.
        result = std::min(failed, 255);
    }
    if (!report_close(result)) result = -1;

    if (!host_release_world(world)) {
        // Nothing of the run can be trusted any more; leave with the count.
        std::fflush(stderr);
        _exit(result < 0 ? 255 : result);
    }
    return result;
}

void vetter_exit(int status) { host_exit(status); }

}  // namespace vetter
