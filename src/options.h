// What the command line asks for. Parsing fills one Options value; nothing
// changes it afterwards, and every layer that needs a setting reads it here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "overrides.h"
#include "run_plan.h"

namespace vetter {

enum Level : uint32_t {
    LEVEL_NOTE = 2,
    LEVEL_WARN = 4,
    LEVEL_FAIL = 8,
    LEVEL_PASS = 16,
};

// The form of the report: the text listing, or one document for machines.
// LINES: a line per finding, as compilers write them.
enum class ReportFormat { TEXT, JSON, JUNIT, SARIF, LINES };

// One whitelist rule; null patterns match everything. Both strings are
// borrowed from the argument vector.
struct WhitelistRule {
    const char* uri_pattern;
    const char* test_pattern;
};

// --junit: one testcase per finding shown and per clean subject, or one per
// check and subject.
enum class JunitForm { COMPACT, FULL };

enum class TestList { NONE, TEXT, JSON };

// --color: colours where the text report goes to a terminal, or always, or
// never.
enum class ColourChoice { AUTO, ALWAYS, NEVER };

struct Options {
    uint32_t show_mask = LEVEL_WARN | LEVEL_FAIL;
    uint32_t error_mask = LEVEL_FAIL;
    bool pack = true;
    std::vector<std::string> include_dirs;     // each ends in '/'
    std::vector<WhitelistRule> whitelist;      // newest rule first
    ColourChoice colour = ColourChoice::AUTO;  // --color; NO_COLOR makes AUTO never
    bool debug = false;
    bool quiet = false;
    // --jobs: how many children check URIs at once; 0 or not given
    // (negative): one per CPU this process may run on.
    int jobs = -1;
    bool in_process = false;  // --in-process: every URI in this process, for debuggers
    unsigned timeout_s = 60;  // --timeout, for every child
    bool timeout_given = false;
    std::vector<Override> overrides;           // --overrides, every file in order
    bool run = false;                          // --run: the runtime table
    bool open_ui = false;                      // --open-ui (and --run): open every UI
    RunPlan run_plan;                          // --run-rates, --run-blocks, --seed, --repeat, --run-phase
    ReportFormat format = ReportFormat::TEXT;  // --format
    JunitForm junit = JunitForm::COMPACT;      // --junit
    const char* output_path = nullptr;         // --output, borrowed; null: standard output
    // --source-root: the folder reports name files relative to, as given
    // and made absolute, then with its links resolved; each ends in '/'.
    std::vector<std::string> source_roots;
    TestList list_tests = TestList::NONE;  // --list-tests
    // No plugin or UI library is ever opened: the plugin counts as not
    // instantiated and every UI as loaded with a descriptor that answers
    // nothing. For the fuzzer, which judges Turtle alone; no option sets it.
    bool data_only = false;
};

}  // namespace vetter
