#include "vetter.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle_args.h"
#include "cli.h"
#include "display.h"
#include "host.h"
#include "lilv_ptr.h"
#include "options.h"
#include "parallel.h"
#include "render.h"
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

// lilv says what it finds wrong with the bundles it reads straight on
// standard error, quoting their URIs and paths as they are written. While
// the world loads, standard error goes to a file; then what was said comes
// out as a terminal can safely show it.
class EscapedStderr {
public:
    EscapedStderr() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        if (file_ == nullptr) return;
        saved_ = dup(STDERR_FILENO);
        if (saved_ >= 0 && dup2(fileno(file_), STDERR_FILENO) < 0) {
            close(saved_);
            saved_ = -1;
        }
    }
    ~EscapedStderr() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            std::rewind(file_);
            PrintableStream printable;
            char buf[8192];
            std::size_t n = 0;
            while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) write(printable.feed(std::string_view(buf, n)));
            write(printable.finish());
        }
        if (file_ != nullptr) std::fclose(file_);
    }
    EscapedStderr(const EscapedStderr&) = delete;
    EscapedStderr& operator=(const EscapedStderr&) = delete;

private:
    static void write(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// A standard descriptor that was closed is given /dev/null, so that no file
// the run opens takes its number (a child would write its record there).
void keep_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        const int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

// The CPUs this process may run on (taskset is honoured).
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

// Nodes a child may add to the world (its plugin's data, the nodes of its
// queries) without growing lilv's table of them. Over the packaged plugins,
// room for more than 2000 saved no more copied pages.
constexpr std::size_t ROOM_FOR_PLUGIN_DATA = 4096;

// A library that holds more than one of the plugins to check, and the first
// of them, whose UIs' libraries are loaded with it.
struct SharedLibrary {
    std::string file;
    const LilvPlugin* first;
};

// The libraries that hold more than one of the plugins to check: each URI's
// group (an index into libraries), or -1. Only the bundles' manifests are
// read, as lilv loaded them: reading a plugin's own data here would load it
// into this process, and print what lilv finds wrong with it out of turn.
std::vector<int> library_groups(const World& world, const LilvPlugins* plugins, std::span<char* const> uris,
                                std::vector<SharedLibrary>& libraries) {
    std::vector<int> groups(uris.size(), -1);
    std::map<std::string, std::vector<std::pair<std::size_t, const LilvPlugin*>>> members;
    for (std::size_t i = 0; i < uris.size(); ++i) {
        if (world.named().conflict(uris[i]) != nullptr) continue;
        const LilvPlugin* plugin = find_plugin(world, plugins, uris[i]);
        if (plugin == nullptr) continue;
        const NodesPtr binaries{
            lilv_world_find_nodes(world.get(), lilv_plugin_get_uri(plugin), world.node(LV2__binary), nullptr)};
        if (!binaries || lilv_nodes_size(binaries.get()) != 1) continue;
        const LilvNode* binary = lilv_nodes_get_first(binaries.get());
        if (!lilv_node_is_uri(binary)) continue;
        if (std::optional<std::string> file = host_library_file(lilv_node_as_uri(binary))) {
            members[*std::move(file)].emplace_back(i, plugin);
        }
    }
    for (const auto& [file, indices] : members) {
        if (indices.size() < 2) continue;
        for (const auto& member : indices) groups[member.first] = static_cast<int>(libraries.size());
        libraries.push_back({file, indices.front().second});
    }
    return groups;
}

// Every plugin URI argument, each in a child forked from this clean process,
// or all here with --in-process; returns how many failed.
int check_all(const Options& options, const World& world, const LilvPlugins* plugins, std::span<char* const> uris) {
    int failed = 0;
    if (options.in_process) {
        for (const char* uri : uris) {
            host_begin_check(nullptr, {});
            if (!passed(check_plugin(options, world, plugins, uri, report_sink()))) ++failed;
        }
        return failed;
    }
    const unsigned jobs = options.jobs > 0 ? static_cast<unsigned>(options.jobs) : usable_cpus();
    std::vector<SharedLibrary> libraries;
    const std::vector<int> groups =
        options.data_only ? std::vector<int>(uris.size(), -1) : library_groups(world, plugins, uris, libraries);
    world.make_room(ROOM_FOR_PLUGIN_DATA);
    return check_in_children(
        uris, groups, jobs, options.timeout_s,
        [&](std::size_t group) { return host_preload_group(libraries[group].first, libraries[group].file); },
        [&](const char* uri, std::FILE* records, StepBoard* board, std::vector<SkippedStep> skips) {
            host_begin_check(board, std::move(skips));
            host_fill_fresh_memory();
            check_plugin(options, world, plugins, uri, report_enter_child(records));
        },
        report_take_child);
}

}  // namespace

int vetter_main(int argc, char** argv) {
    // Before anything is opened: no file may take the number of a closed
    // standard descriptor (lilv's messages would go into it).
    keep_standard_descriptors();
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
    host_install_crash_handler(options.in_process);
    // Before Qt's platform is chosen: a display started here is one.
    UiDisplay ui_display;
    if (options.open_ui) host_ui_display_problem(ui_display.open());
    prefer_offscreen_qt();
    World world;
    if (!world.ok()) return -1;
    const std::span<char* const> args(argv + first_uri, argv + argc);
    {
        const EscapedStderr escaped;
        world.load(options, bundle_arguments(args));
    }
    if (report_wants_documentation()) report_set_documentation(see_also_documentation(world));

    int result = -1;
    if (const LilvPlugins* plugins = lilv_world_get_all_plugins(world.get())) {
        const PluginArguments targets(args, world.named());
        report_begin(targets.uris().size(), lilv_plugins_size(plugins));
        const int failed = check_all(options, world, plugins, targets.uris());
        // A count of 256 must not wrap to a status that reads as success.
        result = std::min(failed, 255);
    }
    // Stopped by a signal: the conventional status, after what was done,
    // which the document carries too.
    const int stopped_by = children_stopped_by();
    if (stopped_by != 0) result = 128 + stopped_by;
    if (!report_close(result, stopped_by) && stopped_by == 0) result = -1;
    ui_display.stop();
    if (!options.in_process) end_leftover_processes();

    return result;
}

void vetter_exit(int status) { host_exit(status); }

}  // namespace vetter
