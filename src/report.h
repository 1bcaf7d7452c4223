// Findings, the four test tables, the table run and the report.
#pragma once

#include "vetter.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vetter {

// One constant record per distinct result; checks return pointers to them.
struct Finding {
    int32_t level;       // LEVEL_NOTE, LEVEL_WARN or LEVEL_FAIL
    int32_t pack_level;  // replaces level in packager mode; 0: none
    const char* message; // at most one "%s", filled with the outcome's detail
    const char* see_also;
    const char* hint;    // or null
};

using CheckFn = const Finding* (*)(RunState& st);

struct TestItem {
    const char* name;
    CheckFn check;
};

struct TestOutcome {
    const Finding* finding = nullptr;
    Detail detail;
    bool whitelisted = false;
};

extern const std::array<TestItem, 28> plugin_tests;
extern const std::array<TestItem, 14> port_tests;
extern const std::array<TestItem, 5> parameter_tests;
extern const std::array<TestItem, 9> ui_tests;

// The level that counts for a finding: 0 for a pass.
uint32_t effective_level(const RunState& st, const Finding* finding);

// A copy of a URI node's URI; nothing for a literal, a blank node or null.
Detail detail_from_node(const LilvNode* node);

// Stores a check's detail string in the outcome being produced.
void set_detail(RunState& st, Detail detail);

// Colour columns of report_colours.
enum Colour { BOLD, RED, GREEN, YELLOW, BLUE, MAGENTA, CYAN, RESET, N_COLOURS };
extern const std::array<std::array<const char*, N_COLOURS>, 2> report_colours;
const char* colour(const RunState& st, Colour c);

void report_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool whitelist_match(const std::vector<WhitelistRule>& whitelist, const char* uri, const char* test_name);

void strip_markup(char* text);

// Runs every check of a table against the current subject, filling one
// outcome per entry; returns whether any finding has a shown level.
bool run_checks(RunState& st, std::span<const TestItem> table, const char* subject_uri,
                std::span<TestOutcome> outcomes);
// Prints the block when passes are shown or something is shown, and returns
// its pass flag (true when it is not printed).
bool report_block(RunState& st, std::span<const TestItem> table, std::span<TestOutcome> outcomes,
                  bool shown, const std::string* header);

// Both steps; the header is printed before the entries, when there is one.
bool run_test_table(RunState& st, std::span<const TestItem> table, const char* subject_uri,
                    const std::string* header);

void report_outcome(RunState& st, const TestItem& item, const TestOutcome& outcome, bool show_pass,
                    bool& pass);

void print_result_entry(RunState& st, const char* label, Colour col, const TestItem& item,
                        const Finding* finding, const std::string* message, const std::string* doc);

bool run_plugin_checks(RunState& st);
bool run_port_checks(RunState& st);
bool run_parameter_checks(RunState& st);
bool run_ui_checks(RunState& st);  // in checks/ui.cpp

}  // namespace vetter
