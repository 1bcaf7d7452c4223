#include "vetter.h"

#include "host.h"
#include "lilv_ptr.h"
#include "parallel.h"
#include "report.h"
#include "urid_store.h"

#include <getopt.h>
#include <setjmp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vetter {
namespace {

constexpr const char* SEPARATOR = "--------------------------------------------------------------------";

// GNU getopt would permute the arguments; '+' keeps the POSIX rule that the
// first argument that is not an option ends the options, so every later
// argument is a plugin URI even when it begins with '-'.
constexpr const char* OPTION_STRING = "+vhqdM:S:E:I:u:t:";

// Long options have values outside the range of option characters.
enum LongOption { OPT_JOBS = 0x100, OPT_TIMEOUT, OPT_FORMAT, OPT_OUTPUT, OPT_LIST_TESTS, OPT_RUN };

constexpr option LONG_OPTIONS[] = {
    {"jobs", required_argument, nullptr, OPT_JOBS},
    {"timeout", required_argument, nullptr, OPT_TIMEOUT},
    {"run", no_argument, nullptr, OPT_RUN},
    {"format", required_argument, nullptr, OPT_FORMAT},
    {"output", required_argument, nullptr, OPT_OUTPUT},
    {"list-tests", optional_argument, nullptr, OPT_LIST_TESTS},
    {nullptr, 0, nullptr, 0},
};

struct FormatName {
    const char* name;
    ReportFormat format;
};

constexpr FormatName FORMAT_NAMES[] = {
    {"text", ReportFormat::TEXT},
    {"json", ReportFormat::JSON},
    {"junit", ReportFormat::JUNIT},
    {"sarif", ReportFormat::SARIF},
};

const FormatName* find_format(const char* name) {
    for (const FormatName& f : FORMAT_NAMES) {
        if (std::strcmp(f.name, name) == 0) return &f;
    }
    return nullptr;
}

const char* long_option_name(int val) {
    for (const option& o : LONG_OPTIONS) {
        if (o.name != nullptr && o.val == val) return o.name;
    }
    return nullptr;
}

// A whole non-negative decimal number below 2^31.
bool parse_count(const char* text, unsigned* value) {
    if (text == nullptr || *text == '\0') return false;
    unsigned long v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        if (v > 0x7fffffffUL) return false;
    }
    *value = static_cast<unsigned>(v);
    return true;
}

struct Keyword {
    const char* word;
    uint32_t add;
    uint32_t remove;
};

constexpr Keyword SHOW_KEYWORDS[] = {
    {"warn", LEVEL_WARN, 0},
    {"note", LEVEL_NOTE, 0},
    {"pass", LEVEL_PASS, 0},
    {"all", LEVEL_WARN | LEVEL_NOTE | LEVEL_PASS, 0},
    {"nowarn", 0, LEVEL_WARN},
    {"nonote", 0, LEVEL_NOTE},
    {"nopass", 0, LEVEL_PASS},
    {"noall", 0, LEVEL_WARN | LEVEL_NOTE | LEVEL_PASS},
};

constexpr Keyword ERROR_KEYWORDS[] = {
    {"warn", LEVEL_WARN, 0},
    {"note", LEVEL_NOTE, 0},
    {"all", LEVEL_WARN | LEVEL_NOTE, 0},
    {"nowarn", 0, LEVEL_WARN},
    {"nonote", 0, LEVEL_NOTE},
    {"noall", 0, LEVEL_WARN | LEVEL_NOTE},
};

template <std::size_t N>
const Keyword* find_keyword(const Keyword (&table)[N], const char* word) {
    for (const Keyword& k : table) {
        if (std::strcmp(k.word, word) == 0) return &k;
    }
    return nullptr;
}

void apply(uint32_t& mask, const Keyword& k) { mask = (mask | k.add) & ~k.remove; }

void print_licence() {
    std::fprintf(stderr,
                 "%s\n"
                 "Permission to use, copy, modify, and/or distribute this software for any\n"
                 "purpose with or without fee is hereby granted, provided that the above\n"
                 "copyright notice and this permission notice appear in all copies.\n"
                 "\n"
                 "THE SOFTWARE IS PROVIDED \"AS IS\" AND THE AUTHOR DISCLAIMS ALL WARRANTIES\n"
                 "WITH REGARD TO THIS SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF\n"
                 "MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL THE AUTHOR BE LIABLE FOR\n"
                 "ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES\n"
                 "WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN\n"
                 "ACTION OF CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF\n"
                 "OR IN CONNECTION WITH THE USE OR PERFORMANCE OF THIS SOFTWARE.\n",
                 SEPARATOR);
}

}  // namespace

void print_banner(const char* argv0) {
    std::fprintf(stderr,
                 "%s 0.16.2\n"
                 "Copyright (c) 2026 the vetter developers\n"
                 "Released under the ISC licence (run with -v for its terms)\n",
                 argv0);
}

void print_usage(const char* argv0) {
    print_banner(argv0);
    std::fprintf(stderr,
                 "%s\n"
                 "USAGE\n"
                 "   %s [OPTIONS] {PLUGIN_URI}*\n"
                 "\n"
                 "OPTIONS\n"
                 "   [-v]                         print version information\n"
                 "   [-h]                         print usage information\n"
                 "   [-q]                         quiet mode, show only a summary\n"
                 "   [-d]                         show verbose test item documentation\n"
                 "   [-I] INCLUDE_DIR             use include directory to search for plugins"
                 " (can be used multiple times)\n"
                 "   [-u] URI_PATTERN             URI pattern (shell wildcards) to prefix other"
                 " whitelist patterns  (can be used multiple times)\n"
                 "   [-t] TEST_PATTERN            test name pattern (shell wildcards) to whitelist"
                 " (can be used multiple times)\n"
                 "   [-M] (no)pack                skip some tests for distribution packagers\n"
                 "   [-S] (no)warn|note|pass|all  show warnings, notes, passes or all\n"
                 "   [-E] (no)warn|note|all       treat warnings, notes or all as errors\n"
                 "\n",
                 SEPARATOR, argv0);
}

ParseResult parse_command_line(RunState& st, int argc, char** argv, int* first_uri) {
    st.atty = isatty(1) != 0;
    st.pack = true;
    st.show_mask = LEVEL_WARN | LEVEL_FAIL;
    st.error_mask = LEVEL_FAIL;
    const char* uri_pattern = nullptr;

    optind = 0;  // also resets getopt's scan of a cluster such as -qh
    opterr = 1;
    int c;
    bool timeout_given = false;
    const char* list_tests = nullptr;
    while ((c = getopt_long(argc, argv, OPTION_STRING, LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case OPT_FORMAT: {
            const FormatName* f = find_format(optarg);
            if (f == nullptr) {
                std::fprintf(stderr, "Unknown report format `%s' for --format: expected text, json, junit or sarif.\n",
                             optarg);
                return ParseResult::EXIT_ERROR;
            }
            st.format = f->format;
            break;
        }
        case OPT_OUTPUT: st.output_path = optarg; break;
        case OPT_LIST_TESTS:
            list_tests = optarg != nullptr ? optarg : "text";
            if (std::strcmp(list_tests, "text") != 0 && std::strcmp(list_tests, "json") != 0) {
                std::fprintf(stderr, "Unknown list format `%s' for --list-tests: expected text or json.\n", optarg);
                return ParseResult::EXIT_ERROR;
            }
            break;
        case OPT_JOBS: {
            unsigned n = 0;
            if (!parse_count(optarg, &n)) {
                std::fprintf(stderr, "Invalid value `%s' for --jobs: expected a number of processes (0: one per core).\n",
                             optarg);
                return ParseResult::EXIT_ERROR;
            }
            st.jobs = static_cast<int>(n);
            break;
        }
        case OPT_TIMEOUT: {
            unsigned n = 0;
            if (!parse_count(optarg, &n) || n == 0) {
                std::fprintf(stderr, "Invalid value `%s' for --timeout: expected a number of seconds above 0.\n",
                             optarg);
                return ParseResult::EXIT_ERROR;
            }
            st.timeout_s = n;
            timeout_given = true;
            break;
        }
        case OPT_RUN: st.run = true; break;
        case 'v':
            print_banner(argv[0]);
            print_licence();
            return ParseResult::EXIT_OK;
        case 'h':
            print_usage(argv[0]);
            return ParseResult::EXIT_OK;
        case 'q': st.quiet = true; break;
        case 'd': st.debug = true; break;
        case 'M':
            if (std::strcmp(optarg, "pack") == 0) st.pack = true;
            else if (std::strcmp(optarg, "nopack") == 0) st.pack = false;
            break;
        case 'S':
            if (const Keyword* k = find_keyword(SHOW_KEYWORDS, optarg)) apply(st.show_mask, *k);
            break;
        case 'E':
            if (const Keyword* k = find_keyword(ERROR_KEYWORDS, optarg)) {
                apply(st.show_mask, *k);
                apply(st.error_mask, *k);
            }
            break;
        case 'I': {
            std::string dir = optarg;
            if (dir.empty() || dir.back() != '/') dir += '/';
            st.include_dirs.push_back(std::move(dir));
            break;
        }
        case 'u': uri_pattern = optarg; break;
        case 't': st.whitelist.insert(st.whitelist.begin(), WhitelistRule{uri_pattern, optarg}); break;
        default:
            if (optopt == OPT_RUN) {
                std::fprintf(stderr, "Option `--run' takes no argument.\n");
            } else if (const char* name = long_option_name(optopt)) {
                std::fprintf(stderr, "Option `--%s' requires an argument.\n", name);
            } else if (optopt == 0) {
                std::fprintf(stderr, "Unknown option `%s'.\n", argv[optind - 1]);
            } else if (std::strchr("MSEIut", optopt) != nullptr) {
                std::fprintf(stderr, "Option `-%c' requires an argument.\n", optopt);
            } else if (std::isprint(static_cast<unsigned char>(optopt))) {
                std::fprintf(stderr, "Unknown option `-%c'.\n", optopt);
            } else {
                std::fprintf(stderr, "Unknown option character `\\x%x'.\n", static_cast<unsigned>(optopt));
            }
            return ParseResult::EXIT_ERROR;
        }
    }
    // A time limit can only be kept by a child that can be stopped.
    if (timeout_given && st.jobs < 0) st.jobs = 1;
    if (list_tests != nullptr) {
        return report_test_list(st, std::strcmp(list_tests, "json") == 0) ? ParseResult::EXIT_OK
                                                                         : ParseResult::EXIT_ERROR;
    }
    if (optind >= argc) {
        print_usage(argv[0]);
        return ParseResult::EXIT_ERROR;
    }
    *first_uri = optind;
    return ParseResult::RUN;
}

namespace {

RunState run_state;

sigjmp_buf recovery_point;
volatile sig_atomic_t armed = 0;
volatile sig_atomic_t caught_signal = 0;

volatile sig_atomic_t exiting = 0;  // exit_guarded has begun the exit

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Plugin code that calls exit() ends the process with a status of its
// choosing, often 0; the run must not then read as a success.
extern "C" void exit_from_plugin() {
    if (armed == 0 || exiting != 0) return;
    std::fflush(stdout);
    std::fprintf(stderr, "Plugin <%s> called exit(); its process ends here\n",
                 run_state.plugin_uri != nullptr ? run_state.plugin_uri : "");
    std::fflush(stderr);
    _exit(255);
}

extern "C" void crash_handler(int sig) {
    if (armed != 0) {
        armed = 0;
        caught_signal = sig;
        siglongjmp(recovery_point, 1);
    }
    // No recovery point: let the signal end the process as it would have. It
    // stays blocked until the handler returns, so it never re-enters the
    // faulting code.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void install_crash_handler() {
    for (const int sig : CRASH_SIGNALS) std::signal(sig, crash_handler);
    std::atexit(exit_from_plugin);
}

// Lilv cannot cope with relative entries in LV2_PATH; hand it the same list
// with every relative entry made absolute. The variable itself stays as the
// user set it.
void set_absolute_lv2_path(LilvWorld* world) {
    const char* path = std::getenv("LV2_PATH");
    if (path == nullptr) return;
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return;
    std::string absolute;
    std::string_view rest = path;
    for (bool first = true;; first = false) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!first) absolute += ':';
        if (!entry.empty() && entry[0] != '/' && entry[0] != '~') {
            absolute += cwd;
            absolute += '/';
        }
        absolute += entry;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    std::free(cwd);
    if (absolute == path) return;
    LilvNode* value = lilv_new_string(world, absolute.c_str());
    lilv_world_set_option(world, LILV_OPTION_LV2_PATH, value);
    lilv_node_free(value);
}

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

void create_vocab_nodes(RunState& st) {
    for (std::size_t u = 1; u < VOCAB_SIZE; ++u) st.vocab_nodes[u] = lilv_new_uri(st.world, vocab_uris[u]);
}

void free_vocab_nodes(RunState& st) {
    for (std::size_t u = 1; u < VOCAB_SIZE; ++u) {
        lilv_node_free(st.vocab_nodes[u]);
        st.vocab_nodes[u] = nullptr;
    }
}

void load_include_dirs(RunState& st) {
    for (const std::string& dir : st.include_dirs) {
        const NodePtr node(lilv_new_file_uri(st.world, nullptr, dir.c_str()));
        if (!node) continue;
        lilv_world_load_bundle(st.world, node.get());
        lilv_world_load_resource(st.world, node.get());
    }
}

// Runs under the recovery point (see teardown), so it holds no owner of its
// own that a crash could skip.
void unload_include_dirs(RunState& st) {
    for (const std::string& dir : st.include_dirs) {
        LilvNode* node = lilv_new_file_uri(st.world, nullptr, dir.c_str());
        if (node == nullptr) continue;
        lilv_world_unload_resource(st.world, node);
        lilv_world_unload_bundle(st.world, node);
        lilv_node_free(node);
    }
    st.include_dirs.clear();
}

struct Teardown {
    RunState* st;
    UridStore* store;
};

// Frees everything in its order. A plugin that corrupted the heap can make
// this crash after every report was printed.
void teardown(void* arg) {
    const Teardown& td = *static_cast<const Teardown*>(arg);
    RunState& st = *td.st;
    free_vocab_nodes(st);
    unload_include_dirs(st);
    st.whitelist.clear();
    urid_store_destroy(td.store);
    st.map = nullptr;
    st.unmap = nullptr;
    lilv_world_free(st.world);
    st.world = nullptr;
}

// Checks one plugin URI argument; false when it failed.
bool check_plugin_uri(RunState& st, const LilvPlugins* plugins, const char* arg) {
    st.plugin_uri = arg;
    st.crashed = false;
    report_plugin_begin(st, arg);
    const NodePtr node(lilv_new_uri(st.world, arg));
    if (node) st.plugin = lilv_plugins_get_by_uri(plugins, node.get());
    if (st.plugin == nullptr) return report_plugin_end(st, false);
    host_prepare(st);
    const bool pass = run_plugin_checks(st);
    if (st.instance != nullptr) host_release(st);
    const bool ok = report_plugin_end(st, pass && !st.crashed);
    st.plugin = nullptr;
    return ok;
}

}  // namespace

int guarded_call(void (*fn)(void*), void* arg) {
    if (armed != 0) {
        fn(arg);
        return 0;
    }
    if (sigsetjmp(recovery_point, 1) != 0) return caught_signal;
    armed = 1;
    fn(arg);
    armed = 0;
    return 0;
}

void exit_guarded(int status) {
    // exit() flushes standard output only after the library destructors.
    std::fflush(nullptr);
    exiting = 1;
    auto leave = [status] { std::exit(status); };
    if (const int sig = guarded(leave)) {
        std::fprintf(stderr, "Crashed with %s while unloading plugin libraries at exit\n", signal_name(sig).c_str());
        std::fflush(stderr);
    }
    _exit(status & 0xff);
}

std::string signal_name(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

int vetter_main(int argc, char** argv) {
    RunState& st = run_state;
    int first_uri = 0;
    switch (parse_command_line(st, argc, argv, &first_uri)) {
    case ParseResult::EXIT_OK: return 0;
    case ParseResult::EXIT_ERROR: return -1;
    case ParseResult::RUN: break;
    }
    if (!report_open(st)) return -1;

    if (!st.quiet) print_banner(argv[0]);
    install_crash_handler();
    prefer_offscreen_qt();
    st.world = lilv_world_new();
    if (st.world == nullptr) return -1;
    UridStore* store = urid_store_create();
    if (store == nullptr) return -1;
    create_vocab_nodes(st);
    set_absolute_lv2_path(st.world);
    lilv_world_load_all(st.world);
    load_include_dirs(st);
    st.map = urid_store_map(store);
    st.unmap = urid_store_unmap(store);
    host_init(st);

    int result = -1;
    if (const LilvPlugins* plugins = lilv_world_get_all_plugins(st.world)) {
        int failed = 0;
        if (st.jobs >= 0) {
            const long cores = sysconf(_SC_NPROCESSORS_ONLN);
            const unsigned jobs = st.jobs > 0 ? static_cast<unsigned>(st.jobs) : static_cast<unsigned>(std::max(cores, 1L));
            failed = check_in_children(std::span<char* const>(argv + first_uri, argv + argc), jobs, st.timeout_s,
                                       [&](const char* uri) {
                                           report_enter_child();
                                           return check_plugin_uri(st, plugins, uri);
                                       },
                                       report_take_child);
        } else {
            for (int i = first_uri; i < argc; ++i) {
                if (!check_plugin_uri(st, plugins, argv[i])) ++failed;
            }
        }
        // A count of 256 must not wrap to a status that reads as success.
        result = std::min(failed, 255);
    }
    if (!report_close(st, result)) result = -1;

    Teardown td{&st, store};
    if (!host_guarded_teardown(teardown, &td)) {
        // Nothing of the run can be trusted any more; leave with the count.
        std::fflush(stderr);
        _exit(result < 0 ? 255 : result);
    }
    return result;
}

}  // namespace vetter
