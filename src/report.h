// Findings, the four test tables, the table run and the report.
//
// A table run turns its outcomes into records (results as data): one
// SubjectRecord per plugin, port, parameter or UI, holding one OutcomeRecord
// per check, with what the masks make of it. The text renderer prints each
// record as soon as its table has run; the machine formats (render.h) take the
// records of the whole run and write one document at its end.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vetter.h"

namespace vetter {

struct ChildEnd;  // parallel.h

// One constant record per distinct result; checks return pointers to them.
struct Finding {
    int32_t level;        // LEVEL_NOTE, LEVEL_WARN or LEVEL_FAIL
    int32_t pack_level;   // replaces level in packager mode; 0: none
    const char* message;  // at most one "%s", filled with the outcome's detail
    const char* see_also;
    const char* hint;  // or null
};

using CheckFn = const Finding* (*)(RunState& st);

struct TestItem {
    const char* name;
    CheckFn check;
    // Every finding the check can return, for --list-tests and the rules of
    // the machine formats; declared next to the check.
    std::span<const Finding* const> findings = {};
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

// What a table's checks look at.
// RUN is the plugin as the runtime table (--run) sees it, running.
enum class SubjectKind { PLUGIN, PORT, PARAMETER, UI, RUN };
const char* subject_kind_name(SubjectKind kind);  // "plugin", "port", "parameter", "ui", "run"

struct TestTable {
    SubjectKind subject;
    std::span<const TestItem> tests;
};
// Every table: the four in run order, then the runtime table.
extern const std::array<TestTable, 5> test_tables;

// The level that counts for a finding: 0 for a pass.
uint32_t effective_level(const RunState& st, const Finding* finding);

// "note", "warn" or "fail" for a level; "fail" for anything else.
const char* level_name(uint32_t level);

// A copy of a URI node's URI; nothing for a literal, a blank node or null.
Detail detail_from_node(const LilvNode* node);

// Stores a check's detail string in the outcome being produced.
void set_detail(RunState& st, Detail detail);

// Colour columns of report_colours.
enum Colour { BOLD, RED, GREEN, YELLOW, BLUE, MAGENTA, CYAN, RESET, N_COLOURS };
extern const std::array<std::array<const char*, N_COLOURS>, 2> report_colours;
const char* colour(const RunState& st, Colour c);

// Writes a line of the text report; nothing when the run writes a machine
// format, whose document is written at the end instead.
void report_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool whitelist_match(const std::vector<WhitelistRule>& whitelist, const char* uri, const char* test_name);

void strip_markup(char* text);

// ---- Results as data

// What the report makes of one outcome. SKIP is a whitelisted finding.
enum class Status { PASS, SKIP, NOTE, WARN, FAIL };
const char* status_label(Status status);  // "PASS", "SKIP", "NOTE", "WARN", "FAIL"

struct OutcomeRecord {
    std::string test;
    Status status = Status::PASS;
    uint32_t level = 0;   // the finding's effective level; 0 for a pass
    bool shown = false;   // the text report prints the entry
    bool fails = false;   // it clears the subject's pass flag
    std::string message;  // the detail in place of "%s" when there is one
    std::string see_also;
    std::optional<std::string> hint;
    std::optional<std::string> documentation;  // with -d, for shown entries, markup stripped
};

struct SubjectRecord {
    SubjectKind kind = SubjectKind::PLUGIN;
    std::string uri;        // of the plugin, parameter or UI
    uint32_t index = 0;     // port
    std::string symbol;     // port
    bool writable = false;  // parameter: listed as patch:writable, else as patch:readable
    std::string header;     // its header line in the text report; empty for the plugin
    bool checked = false;   // its table ran; false for a UI whose library is not loaded
    bool reported = false;  // its block is printed
    bool pass = true;
    std::vector<OutcomeRecord> outcomes;  // one per check, in table order
};

// How the check of one plugin URI ended.
enum class PluginState {
    CHECKED,      // every table ran
    UNRESOLVED,   // no loaded plugin has the URI
    CRASHED,      // a call into its code crashed; what ran is reported
    TIMED_OUT,    // --jobs: its child was stopped after --timeout
    KILLED,       // --jobs: its child died from a signal
    NOT_STARTED,  // --jobs: no child could be started
    NO_REPORT,    // --jobs: its child ended without handing over its results
};
const char* plugin_state_name(PluginState state);  // "checked", "unresolved", ...

struct PluginRecord {
    std::string uri;  // as given on the command line
    PluginState state = PluginState::UNRESOLVED;
    bool pass = false;
    std::string bundle_uri;               // resolved plugins
    std::string data_file;                // the plugin's data file, relative to the bundle when inside it
    std::string signal;                   // KILLED: the signal's name
    std::vector<SubjectRecord> subjects;  // the plugin, its ports, parameters and UIs in run order
};

struct RunRecord {
    ReportFormat format = ReportFormat::TEXT;
    uint32_t show_mask = 0;
    uint32_t error_mask = 0;
    bool pack = true;
    bool debug = false;
    std::vector<std::string> include_dirs;
    std::vector<WhitelistRule> whitelist;  // in command-line order
    int jobs = -1;
    unsigned timeout_s = 0;
    std::optional<std::string> lv2_path;
    std::vector<PluginRecord> plugins;  // in command-line order
    int exit_status = 0;
};

// ---- The table run

// Runs every check of a table against the current subject, filling one
// outcome per entry; returns whether any finding has a shown level.
bool run_checks(RunState& st, std::span<const TestItem> table, const char* subject_uri,
                std::span<TestOutcome> outcomes);
// Turns the outcomes into the current subject's record (read from the
// RunState: the UI, parameter or port under test, else the plugin), hands it
// to the report and returns its pass flag (true when it is not reported).
bool report_block(RunState& st, std::span<const TestItem> table, std::span<TestOutcome> outcomes, bool shown,
                  const std::string* header);

// Both steps; the header is printed before the entries, when there is one.
bool run_test_table(RunState& st, std::span<const TestItem> table, const char* subject_uri, const std::string* header);

// The record of one outcome, as the masks and the block's being reported
// make it.
OutcomeRecord outcome_record(const RunState& st, const TestItem& item, const TestOutcome& outcome, bool reported);

// The text renderer: a block's header and its shown entries.
void print_subject_record(const RunState& st, const SubjectRecord& record);
void print_result_entry(const RunState& st, const char* label, Colour col, const OutcomeRecord& outcome);

bool run_plugin_checks(RunState& st);
bool run_port_checks(RunState& st);
bool run_parameter_checks(RunState& st);
bool run_ui_checks(RunState& st);  // in checks/ui.cpp

// ---- The report's life over a run

// Hands a subject's record to the report: the text report prints it now, a
// machine format keeps it for the end of the run.
void report_subject(const RunState& st, SubjectRecord record);
// Announces the UI about to be checked, so that a machine format lists it
// even when its library cannot be loaded and its table never runs.
void report_ui_pending(const RunState& st, const char* ui_uri);

// Opens --output and, for a machine format on standard output, moves what
// plugins write there to standard error so it cannot break the document.
// False after a message when the file cannot be opened.
bool report_open(const RunState& st);
// Called first in a child of --jobs: its results go to its own standard
// output, as text or as a serialised record for the parent.
void report_enter_child();
// Takes in a child's standard output (may be null) and how it ended.
void report_take_child(const char* uri, std::FILE* out, const ChildEnd& end);
// Around the check of one plugin URI; end returns pass.
void report_plugin_begin(const RunState& st, const char* uri);
bool report_plugin_end(const RunState& st, bool pass);
// Writes the machine document and closes --output; false after a message
// when that fails.
bool report_close(const RunState& st, int exit_status);

// --list-tests: every test with its subject and findings, as text or JSON.
bool report_test_list(const RunState& st, bool json);

}  // namespace vetter
