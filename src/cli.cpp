/*
 * Turns argv into an Options value and tells the caller what comes next: run, list the tests, or
 * exit with success or with an error. One getopt_long loop handles the options in the order given,
 * and small parsers and name tables turn each value into a number, a list, an enum or a level
 * mask. A value that can't be read ends the parse with one message on stderr, and by then Options
 * may be partly filled; an unknown keyword of -M, -S or -E only warns. When the result is RUN,
 * *first_uri is the index in argv of the first plugin URI.
 */
#include "cli.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "version.h"

namespace vetter {
namespace {

constexpr const char* SEPARATOR = "--------------------------------------------------------------------";

// GNU getopt would permute the arguments; '+' keeps the POSIX rule that the
// first argument that is not an option ends the options, so every later
// argument is a plugin URI even when it begins with '-'.
constexpr const char* OPTION_STRING = "+vhqdM:S:E:I:u:t:";

// Long options have values outside the range of option characters.
enum LongOption {
    // 0x100 is 256, one above the largest unsigned char, and the rest count up from it. No value
    // here can equal a short option's letter, which lets one switch and one optopt test serve both
    // kinds.
    OPT_JOBS = 0x100,
    OPT_TIMEOUT,
    OPT_FORMAT,
    OPT_OUTPUT,
    OPT_LIST_TESTS,
    OPT_RUN,
    OPT_IN_PROCESS,
    OPT_HELP,
    OPT_VERSION,
    OPT_COLOR,
    OPT_OVERRIDES,
    OPT_JUNIT,
    OPT_SOURCE_ROOT,
    OPT_OPEN_UI,
    OPT_RUN_RATES,
    OPT_RUN_BLOCKS,
    OPT_SEED,
    OPT_REPEAT,
    OPT_RUN_PHASE,
};

// With a null flag, getopt_long returns the last column, so a new row needs its own case in
// parse_command_line, its line in the help text and, if it takes no argument, a place in the
// optopt test there. An optional argument has to be joined with '=': in "--list-tests json" the
// word json is not an option and ends the options. The row of nulls marks the end of the table for
// getopt_long.
constexpr option LONG_OPTIONS[] = {
    {"jobs", required_argument, nullptr, OPT_JOBS},
    {"timeout", required_argument, nullptr, OPT_TIMEOUT},
    {"run", no_argument, nullptr, OPT_RUN},
    {"in-process", no_argument, nullptr, OPT_IN_PROCESS},
    {"format", required_argument, nullptr, OPT_FORMAT},
    {"output", required_argument, nullptr, OPT_OUTPUT},
    {"list-tests", optional_argument, nullptr, OPT_LIST_TESTS},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"color", required_argument, nullptr, OPT_COLOR},
    {"overrides", required_argument, nullptr, OPT_OVERRIDES},
    {"junit", required_argument, nullptr, OPT_JUNIT},
    {"source-root", required_argument, nullptr, OPT_SOURCE_ROOT},
    {"open-ui", no_argument, nullptr, OPT_OPEN_UI},
    {"run-rates", required_argument, nullptr, OPT_RUN_RATES},
    {"run-blocks", required_argument, nullptr, OPT_RUN_BLOCKS},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"repeat", required_argument, nullptr, OPT_REPEAT},
    {"run-phase", required_argument, nullptr, OPT_RUN_PHASE},
    {nullptr, 0, nullptr, 0},
};

// What --help adds to the usage text, one line per long option.
constexpr const char* LONG_OPTIONS_HELP =
    "LONG OPTIONS\n"
    "   --help                       print this text and exit\n"
    "   --version                    print the version and exit\n"
    "   --format=text|json|junit|sarif|lines\n"
    "                                the report's format (default text); lines: one line\n"
    "                                per finding, FILE:LINE:COLUMN: LEVEL: MESSAGE ...\n"
    "   --junit=compact|full         JUnit testcases: one per finding shown and one per clean\n"
    "                                subject (compact, the default), or one per check and\n"
    "                                subject (full)\n"
    "   --output=FILE                write the report to FILE instead of standard output\n"
    "   --source-root=DIR            name the files inside DIR relative to it (SARIF,\n"
    "                                JUnit, JSON, lines)\n"
    "   --overrides=FILE             excuse the findings FILE lists, one a line:\n"
    "                                URI_PATTERN TEST_PATTERN [SUBJECT_PATTERN] # reason\n"
    "   --color=auto|always|never    colours in the text report (default auto: when it goes\n"
    "                                to a terminal and NO_COLOR is not set)\n"
    "   --list-tests[=text|json]     list every test with its findings, and exit\n"
    "   --jobs=N                     how many child processes check plugins at once\n"
    "                                (0: one per core, the default)\n"
    "   --timeout=SECONDS            stop a call into plugin code that takes longer\n"
    "                                (default 60)\n"
    "   --in-process                 check every plugin in this process (to debug one)\n"
    "   --open-ui                    open every UI on an X display (a virtual one when none\n"
    "                                is reachable), feed it values and check what it does\n"
    "   --run                        also run each plugin: audio, real-time safety, state\n"
    "                                (opens the UIs too, as --open-ui does)\n"
    "   --run-rates=HZ[,HZ...]       the sample rates of --run (default 44100,48000,96000)\n"
    "   --run-blocks=N[,N...]        the block lengths of --run, 1 to 256, less those a\n"
    "                                plugin rules out (default 1,17,64,256)\n"
    "   --seed=N                     the seed of the random input of --run (default 0)\n"
    "   --repeat=N                   play --run with N seeds in turn, from --seed on\n";

// The phases' names are the table's; each is listed beneath the option.
void print_phase_help(std::FILE* to) {
    // This goes on with the list that LONG_OPTIONS_HELP leaves open, so it has to be printed
    // straight after it. Five spaces and a name padded to 27 make 32 columns, which is where the
    // descriptions of the other options start.
    std::fputs("   --run-phase=NAME             play only one phase of --run:\n", to);
    for (const RunPhase& phase : RUN_PHASES) std::fprintf(to, "     %-27s%s\n", phase.name, phase.what);
    std::fputs("\n", to);
}

struct ColourName {
    const char* name;
    ColourChoice choice;
};

// The message for a bad --color and the help text spell these names out by hand, so a new row
// means changing both.
constexpr ColourName COLOUR_NAMES[] = {
    {"auto", ColourChoice::AUTO},
    {"always", ColourChoice::ALWAYS},
    {"never", ColourChoice::NEVER},
};

struct FormatName {
    const char* name;
    ReportFormat format;
};

// As with the colours, the error message of --format and the help text repeat these names and
// don't follow the table by themselves.
constexpr FormatName FORMAT_NAMES[] = {
    {"text", ReportFormat::TEXT},   {"json", ReportFormat::JSON},   {"junit", ReportFormat::JUNIT},
    {"sarif", ReportFormat::SARIF}, {"lines", ReportFormat::LINES},
};

// The entry of a table of option values with this name, or null.
template <class Entry, std::size_t N>
const Entry* find_named(const Entry (&table)[N], const char* name) {
    // The match is exact and case-sensitive. The array is taken by reference, so N comes from the
    // table itself, and the pointer returned points into that table.
    for (const Entry& e : table) {
        if (std::strcmp(e.name, name) == 0) return &e;
    }
    return nullptr;
}

// Gives null for a value that no row has, which is how the error branch of parse_command_line
// tells a long option from a short one.
const char* long_option_name(int val) {
    for (const option& o : LONG_OPTIONS) {
        if (o.name != nullptr && o.val == val) return o.name;
    }
    return nullptr;
}

// A whole non-negative decimal number up to `most`, which the text ends
// with or a comma ends; *end is set past it.
bool parse_number(const char* text, uint64_t most, uint64_t* value, const char** end) {
    // The first character must be a digit, so a sign, a leading space, an empty text and a null
    // are refused here, before anything is written to *value or *end.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    uint64_t v = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after each digit keeps v at or below `most` before the next multiplication, so
        // with the 32-bit limits used in this file the 64-bit sum can't wrap, however long the
        // text is. With a limit of 256, "2570" stops at 257.
        if (v > most) return false;
    }
    *value = v;
    *end = p;
    return true;
}

// A whole non-negative decimal number up to `most` that is all of the text.
bool parse_whole(const char* text, uint64_t most, uint64_t* value) {
    const char* end = nullptr;
    // *value may already be written when trailing text makes this false: "12x" stores 12 and then
    // fails. Callers must test the result before they use the number.
    return parse_number(text, most, value, &end) && *end == '\0';
}

// A whole non-negative decimal number below 2^31.
bool parse_count(const char* text, unsigned* value) {
    uint64_t v = 0;
    // The limit is the largest 32-bit signed int, which is why --jobs can cast the result to int.
    // Here *value stays untouched on failure.
    if (!parse_whole(text, 0x7fffffffU, &v)) return false;
    *value = static_cast<unsigned>(v);
    return true;
}

// Numbers from 1 to `most` separated by commas, kept in ascending order
// once each, so that a narrowed run meets them in the order of a whole one.
bool parse_list(const char* text, uint32_t most, std::vector<uint32_t>& values) {
    std::vector<uint32_t> list;
    // Each round reads one number and leaves p on the character after it; the ++p then steps over
    // the comma. "1,17" reads 1, stops at the comma, reads 17 and ends at the terminator. A
    // trailing or doubled comma makes the next round start on something that is not a digit, so
    // "1," and "1,,2" are refused.
    for (const char* p = text;; ++p) {
        uint64_t v = 0;
        // p is both the start and the end argument; that works because parse_number has its own
        // copy of the start. Zero is refused here as parse_number itself accepts it.
        if (!parse_number(p, most, &v, &p) || v == 0) return false;
        list.push_back(static_cast<uint32_t>(v));
        if (*p == '\0') break;
        if (*p != ',') return false;
    }
    std::sort(list.begin(), list.end());
    // unique drops only equal neighbours, so the sort has to come first: "96000,44100,96000"
    // becomes 44100, 96000.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    // The result is handed over only once the whole text has been read, so a bad list leaves the
    // caller's values as they were.
    values = std::move(list);
    return true;
}

// "a, b or c" of the phases' names.
std::string phase_names() {
    std::string names;
    for (std::size_t i = 0; i < RUN_PHASES.size(); ++i) {
        // The last name gets " or " and the others a comma: with three names, i = 1 adds ", " and
        // i = 2 adds " or ". With one name no separator is added.
        if (i > 0) names += i + 1 == RUN_PHASES.size() ? " or " : ", ";
        names += RUN_PHASES[i].name;
    }
    return names;
}

// Handles the options that shape --run; the caller passes just the five it groups together. Giving
// one of them doesn't set options.run, and a repeated option replaces its earlier value.
bool parse_run_option(int option, const char* value, RunPlan& plan) {
    std::vector<uint32_t> list;
    uint64_t n = 0;
    switch (option) {
    case OPT_RUN_RATES:
        if (!parse_list(value, MAX_RUN_RATE, list)) {
            std::fprintf(stderr,
                         "Invalid value `%s' for --run-rates: expected sample rates in Hz from 1 to %u, "
                         "separated by commas.\n",
                         value, MAX_RUN_RATE);
            return false;
        }
        // The numbers are copied through iterators, so the elements of plan.rates need not be
        // uint32_t as those of the parsed list are.
        plan.rates.assign(list.begin(), list.end());
        return true;
    case OPT_RUN_BLOCKS:
        if (!parse_list(value, MAX_RUN_LENGTH, plan.lengths)) {
            std::fprintf(stderr,
                         "Invalid value `%s' for --run-blocks: expected block lengths from 1 to %u, "
                         "separated by commas.\n",
                         value, MAX_RUN_LENGTH);
            return false;
        }
        return true;
    case OPT_SEED:
        if (!parse_whole(value, UINT32_MAX, &n)) {
            std::fprintf(stderr, "Invalid value `%s' for --seed: expected a number from 0 to %u.\n", value, UINT32_MAX);
            return false;
        }
        plan.seed = static_cast<uint32_t>(n);
        return true;
    case OPT_REPEAT:
        // The limit goes to the parser, but zero needs its own test, since it is a valid number
        // there and no valid count of seeds.
        if (!parse_whole(value, MAX_REPEAT, &n) || n == 0) {
            std::fprintf(stderr, "Invalid value `%s' for --repeat: expected a number of seeds from 1 to %u.\n", value,
                         MAX_REPEAT);
            return false;
        }
        plan.repeat = static_cast<uint32_t>(n);
        return true;
    // This is OPT_RUN_PHASE. An option added to the caller's group without a case above would end
    // up here and have its value looked up as a phase name.
    default:
        plan.phase = find_run_phase(value);
        if (plan.phase == nullptr) {
            std::fprintf(stderr, "Unknown phase `%s' for --run-phase: expected %s.\n", value, phase_names().c_str());
            return false;
        }
        return true;
    }
}

// One word of -S or -E and the level bits it sets and clears in a mask.
struct Keyword {
    const char* word;
    uint32_t add;
    uint32_t remove;
};

// LEVEL_FAIL is in no row, here or in the table of -E, so no keyword can hide failures or stop
// them from counting as errors.
constexpr Keyword SHOW_KEYWORDS[] = {
    {"warn", LEVEL_WARN, 0},   {"note", LEVEL_NOTE, 0},
    {"pass", LEVEL_PASS, 0},   {"all", LEVEL_WARN | LEVEL_NOTE | LEVEL_PASS, 0},
    {"nowarn", 0, LEVEL_WARN}, {"nonote", 0, LEVEL_NOTE},
    {"nopass", 0, LEVEL_PASS}, {"noall", 0, LEVEL_WARN | LEVEL_NOTE | LEVEL_PASS},
};

// There is no "pass" here, so "-E pass" is reported as unknown and ignored, and "all" covers two
// levels where that of -S covers three.
constexpr Keyword ERROR_KEYWORDS[] = {
    {"warn", LEVEL_WARN, 0},   {"note", LEVEL_NOTE, 0},   {"all", LEVEL_WARN | LEVEL_NOTE, 0},
    {"nowarn", 0, LEVEL_WARN}, {"nonote", 0, LEVEL_NOTE}, {"noall", 0, LEVEL_WARN | LEVEL_NOTE},
};

template <std::size_t N>
const Keyword* find_keyword(const Keyword (&table)[N], const char* word) {
    for (const Keyword& k : table) {
        if (std::strcmp(k.word, word) == 0) return &k;
    }
    return nullptr;
}

// Words act in the order they are given, each on the result of the one before: "-S all -S nonote"
// leaves warnings, passes and failures shown, while "-S nonote -S all" shows notes as well.
void apply(uint32_t& mask, const Keyword& k) { mask = (mask | k.add) & ~k.remove; }

// "a, b or c"
template <std::size_t N>
std::string word_list(const Keyword (&table)[N]) {
    // Built from the table, so the message about an unknown keyword follows any row that is added.
    std::string list;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) list += i + 1 == N ? " or " : ", ";
        list += table[i].word;
    }
    return list;
}

// A keyword that is not known leaves the masks as they were, so that command
// lines written for that stay as they are; but a typo in a CI gate must not
// pass in silence.
void unknown_keyword(char option, const char* word, const std::string& known) {
    std::fprintf(stderr, "Unknown keyword `%s' for -%c (expected %s): ignored.\n", word, option, known.c_str());
}

// "/a/./b//c/../" read as the folder it names, without asking the file
// system: "/a/b/".
std::string lexical_folder(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    // `<=` lets the loop handle the empty piece after a trailing slash, which is then skipped.
    // `at` ends at size + 1, since the last piece runs to the end of the text and steps one past
    // it.
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        if (part == "..") {
            // A ".." at the root has nothing to remove and is dropped, so "/../a" gives "/a/".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    // The result begins and ends with a slash, and the root itself is a single "/". Two spellings
    // of one folder, such as "/a/b" and "/a//b/", thus compare equal as strings.
    std::string folder = "/";
    for (const std::string& part : parts) folder += part + "/";
    return folder;
}

// --source-root: the folder as given, made absolute, and with its links
// resolved when that differs; a folder that does not exist is an option
// error.
bool source_roots(const char* dir, std::vector<std::string>& roots) {
    std::string given = dir;
    // lexical_folder puts a "/" in front of whatever it gets, so a relative path needs the working
    // directory first, or "src" would turn into "/src/".
    if (!given.starts_with('/')) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            std::fprintf(stderr, "Invalid value `%s' for --source-root: %s.\n", dir, std::strerror(errno));
            return false;
        }
        given = std::string(cwd) + "/" + given;
    }
    char resolved[PATH_MAX];
    struct stat st {};
    // realpath gets the text as typed, not the lexical form, because the two can name different
    // folders: if /a/link points to /x/y, "/a/link/.." is /a/ when read as text but /x/ when its
    // links are followed. It also fails on an empty value or a missing folder, and errno gives the
    // reason.
    if (realpath(dir, resolved) == nullptr || stat(resolved, &st) != 0) {
        std::fprintf(stderr, "Invalid value `%s' for --source-root: %s.\n", dir, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "Invalid value `%s' for --source-root: not a directory.\n", dir);
        return false;
    }
    // Clearing first means that the last --source-root wins, and only after it has passed the
    // checks above.
    roots.clear();
    roots.push_back(lexical_folder(given));
    // The list holds one folder or two, the one as given first. Without links both spellings are
    // the same and the second is left out.
    if (std::string real = lexical_folder(resolved); real != roots.front()) roots.push_back(std::move(real));
    return true;
}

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

void print_banner_to(std::FILE* to, const char* argv0) {
    std::fprintf(to,
                 "%s %s\n"
                 "Copyright (c) 2026 the vetter developers\n"
                 "Released under the ISC licence (run with -v for its terms)\n",
                 argv0, VERSION);
}

// The stream is a parameter because --help was asked for and goes to stdout, while -h and a
// command line without URIs print the same text to stderr.
void print_usage_to(std::FILE* to, const char* argv0) {
    print_banner_to(to, argv0);
    std::fprintf(to,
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

}  // namespace

void print_banner(const char* argv0) { print_banner_to(stderr, argv0); }

void print_usage(const char* argv0) { print_usage_to(stderr, argv0); }

ParseResult parse_command_line(Options& options, int argc, char** argv, int* first_uri) {
    // Only these three fields get their defaults here; the others keep what the caller's Options
    // holds, and the include folders and the whitelist are added to. By default warnings and
    // failures are shown and only failures count as errors.
    options.pack = true;
    options.show_mask = LEVEL_WARN | LEVEL_FAIL;
    options.error_mask = LEVEL_FAIL;
    const char* uri_pattern = nullptr;

    optind = 0;  // also resets getopt's scan of a cluster such as -qh
    // Every option error gets one message, ours, below.
    opterr = 0;
    int c = 0;
    bool timeout_given = false;
    const char* list_tests = nullptr;
    // The loop ends at the first argument that is not an option or after "--", and optind is then
    // the index of the first URI.
    while ((c = getopt_long(argc, argv, OPTION_STRING, LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case OPT_FORMAT: {
            const FormatName* f = find_named(FORMAT_NAMES, optarg);
            if (f == nullptr) {
                std::fprintf(stderr,
                             "Unknown report format `%s' for --format: expected text, json, junit, sarif or lines.\n",
                             optarg);
                return ParseResult::EXIT_ERROR;
            }
            options.format = f->format;
            break;
        }
        case OPT_OUTPUT: options.output_path = optarg; break;
        case OPT_SOURCE_ROOT:
            if (!source_roots(optarg, options.source_roots)) return ParseResult::EXIT_ERROR;
            break;
        case OPT_LIST_TESTS:
            // optarg is null when --list-tests has no "=...", which means text. The choice is only
            // noted here and acted on after the loop, so a bad option further along is still
            // reported.
            list_tests = optarg != nullptr ? optarg : "text";
            if (std::strcmp(list_tests, "text") != 0 && std::strcmp(list_tests, "json") != 0) {
                std::fprintf(stderr, "Unknown list format `%s' for --list-tests: expected text or json.\n", optarg);
                return ParseResult::EXIT_ERROR;
            }
            break;
        case OPT_JOBS: {
            unsigned n = 0;
            if (!parse_count(optarg, &n)) {
                std::fprintf(stderr,
                             "Invalid value `%s' for --jobs: expected a number of processes (0: one per CPU).\n",
                             optarg);
                return ParseResult::EXIT_ERROR;
            }
            options.jobs = static_cast<int>(n);
            break;
        }
        case OPT_TIMEOUT: {
            unsigned n = 0;
            // Unlike --jobs, where 0 stands for one process per core, a timeout of 0 is refused.
            if (!parse_count(optarg, &n) || n == 0) {
                std::fprintf(stderr, "Invalid value `%s' for --timeout: expected a number of seconds above 0.\n",
                             optarg);
                return ParseResult::EXIT_ERROR;
            }
            options.timeout_s = n;
            timeout_given = true;
            break;
        }
        // --run turns on the opening of the UIs too, and no option turns either off again, so the
        // order of --run and --open-ui doesn't matter.
        case OPT_RUN:
            options.run = true;
            options.open_ui = true;
            break;
        case OPT_OPEN_UI: options.open_ui = true; break;
        case OPT_RUN_RATES:
        case OPT_RUN_BLOCKS:
        case OPT_SEED:
        case OPT_REPEAT:
        case OPT_RUN_PHASE:
            if (!parse_run_option(c, optarg, options.run_plan)) return ParseResult::EXIT_ERROR;
            break;
        case OPT_IN_PROCESS: options.in_process = true; break;
        case OPT_OVERRIDES: {
            std::string error;
            if (!read_overrides(optarg, options.overrides, &error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return ParseResult::EXIT_ERROR;
            }
            break;
        }
        case OPT_HELP:
            print_usage_to(stdout, argv[0]);
            std::fputs(LONG_OPTIONS_HELP, stdout);
            print_phase_help(stdout);
            return ParseResult::EXIT_OK;
        case OPT_VERSION: std::printf("vetter %s\n", VERSION); return ParseResult::EXIT_OK;
        case OPT_JUNIT:
            if (std::strcmp(optarg, "compact") == 0) {
                options.junit = JunitForm::COMPACT;
            } else if (std::strcmp(optarg, "full") == 0) {
                options.junit = JunitForm::FULL;
            } else {
                std::fprintf(stderr, "Unknown value `%s' for --junit: expected compact or full.\n", optarg);
                return ParseResult::EXIT_ERROR;
            }
            break;
        case OPT_COLOR: {
            const ColourName* found = find_named(COLOUR_NAMES, optarg);
            if (found == nullptr) {
                std::fprintf(stderr, "Unknown value `%s' for --color: expected auto, always or never.\n", optarg);
                return ParseResult::EXIT_ERROR;
            }
            options.colour = found->choice;
            break;
        }
        case 'v':
            print_banner(argv[0]);
            print_licence();
            return ParseResult::EXIT_OK;
        case 'h': print_usage(argv[0]); return ParseResult::EXIT_OK;
        case 'q': options.quiet = true; break;
        case 'd': options.debug = true; break;
        case 'M':
            if (std::strcmp(optarg, "pack") == 0)
                options.pack = true;
            else if (std::strcmp(optarg, "nopack") == 0)
                options.pack = false;
            else
                unknown_keyword('M', optarg, "pack or nopack");
            break;
        case 'S':
            if (const Keyword* k = find_keyword(SHOW_KEYWORDS, optarg))
                apply(options.show_mask, *k);
            else
                unknown_keyword('S', optarg, word_list(SHOW_KEYWORDS));
            break;
        case 'E':
            // -E changes both masks, so that a level which counts as an error is also shown: "-E
            // note" shows notes without a "-S note". In the same way "-E nowarn" takes warnings
            // out of both, and a later -S can show them again.
            if (const Keyword* k = find_keyword(ERROR_KEYWORDS, optarg)) {
                apply(options.show_mask, *k);
                apply(options.error_mask, *k);
            } else {
                unknown_keyword('E', optarg, word_list(ERROR_KEYWORDS));
            }
            break;
        case 'I': {
            std::string dir = optarg;
            // The test for empty comes first because back() must not be called on an empty string.
            if (dir.empty() || dir.back() != '/') dir += '/';
            options.include_dirs.push_back(std::move(dir));
            break;
        }
        // A -u holds for each -t after it until the next -u; a -t before any -u gets a null URI
        // pattern. A -u with no -t after it adds no rule.
        case 'u': uri_pattern = optarg; break;
        // Rules go in at the front, so the last one given is the first in the list: "-t a -u X -t
        // b" gives {X, b} and then {null, a}.
        case 't': options.whitelist.insert(options.whitelist.begin(), WhitelistRule{uri_pattern, optarg}); break;
        default:
            // getopt_long returns '?' for an unknown option, a missing argument and an argument
            // that isn't wanted alike; optopt tells them apart. This list has to match the
            // no_argument rows of LONG_OPTIONS, since a long option left out of it would be
            // reported by the next branch as lacking an argument.
            if (optopt == OPT_RUN || optopt == OPT_OPEN_UI || optopt == OPT_IN_PROCESS || optopt == OPT_HELP ||
                optopt == OPT_VERSION) {
                std::fprintf(stderr, "Option `--%s' takes no argument.\n", long_option_name(optopt));
            } else if (const char* name = long_option_name(optopt)) {
                std::fprintf(stderr, "Option `--%s' requires an argument.\n", name);
            } else if (optopt == 0) {
                // An optopt of 0 means a long option that matched no row, or an abbreviation that
                // fits several, so the text is taken from argv. The test must come before strchr,
                // which would find a 0 as the terminator of its string.
                std::fprintf(stderr, "Unknown option `%s'.\n", argv[optind - 1]);
            } else if (std::strchr("MSEIut", optopt) != nullptr) {
                std::fprintf(stderr, "Option `-%c' requires an argument.\n", optopt);
            } else if (std::isprint(static_cast<unsigned char>(optopt))) {
                // Printed as a character only when it is printable; the branch below shows other
                // bytes in hexadecimal, so that they don't reach the terminal raw.
                std::fprintf(stderr, "Unknown option `-%c'.\n", optopt);
            } else {
                std::fprintf(stderr, "Unknown option character `\\x%x'.\n", static_cast<unsigned>(optopt));
            }
            return ParseResult::EXIT_ERROR;
        }
    }
    // Lets the caller tell "--timeout=60" from no --timeout at all, which the number of seconds
    // alone could not show.
    options.timeout_given = timeout_given;
    // Comes before the test for URIs because listing needs none. *first_uri is not set on this
    // path.
    if (list_tests != nullptr) {
        options.list_tests = std::strcmp(list_tests, "json") == 0 ? TestList::JSON : TestList::TEXT;
        return ParseResult::LIST_TESTS;
    }
    if (optind >= argc) {
        print_usage(argv[0]);
        return ParseResult::EXIT_ERROR;
    }
    *first_uri = optind;
    return ParseResult::RUN;
}

}  // namespace vetter
