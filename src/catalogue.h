// The catalogue of checks: the findings they can return, the verdict a check
// gives, and the five tables that list every check under its name.
//
// A check takes the subject it judges (checks/subjects.h) and returns a
// Verdict; nothing passes between checks. The tables are data: names,
// functions and findings in report order, seen through spans, so that no
// count is written twice.
#pragma once

#include <lilv/lilv.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "options.h"

namespace vetter {

// A URI of our own that names no extension: every extension_data function
// must answer it with null.
inline constexpr const char* PROBE_URI = "https://vetter-lv2.org/lv2/vetter#dummy";

// Which statement of the bundle's Turtle a finding is about, followed from
// its subject's node: the predicates of `path` one after another, the last
// one to `object` when an object is named (with an empty path, any
// statement of the subject with that object). `otherwise` is followed when
// the subject has no statement with the path's first predicate. A finding
// about something missing points at the last statement found on the way, or
// at where its subject is described.
struct About {
    enum class FromDetail {
        NOTHING,
        OBJECT,     // the verdict's detail is the statement's object
        PREDICATE,  // the verdict's detail is the predicate followed
    };
    std::array<const char*, 3> path{};
    const char* object = nullptr;
    FromDetail detail = FromDetail::NOTHING;
    std::array<const char*, 3> otherwise{};

    constexpr bool empty() const { return path[0] == nullptr && object == nullptr && detail == FromDetail::NOTHING; }
};

// One constant record per distinct result; checks return pointers to them.
struct Finding {
    int32_t level;        // LEVEL_NOTE, LEVEL_WARN or LEVEL_FAIL
    int32_t pack_level;   // replaces level in packager mode; 0: none
    const char* message;  // at most one "%s", filled with the verdict's detail
    const char* see_also;
    const char* hint;  // or null
    About about = {};  // when it is about another statement than its check's findings
};

using Detail = std::optional<std::string>;

// Where in the runs of --run a finding was seen: the rate, block length,
// seed and phase that a run narrowed to it plays.
struct RunPlace {
    double rate = 0.0;    // 0: no one rate
    uint32_t length = 0;  // 0: no one block length
    uint32_t seed = 0;
    std::string phase;  // empty: no one phase

    bool operator==(const RunPlace&) const = default;
};

// What a check makes of its subject: a finding, or none for a pass, and the
// text that fills the finding's "%s".
struct Verdict {
    const Finding* finding = nullptr;
    Detail detail;
    std::optional<RunPlace> run;  // a runtime finding: where it was seen

    constexpr Verdict() = default;
    // Implicit, so that a check says `return nullptr;` for a pass and
    // `return &FINDING;` for a finding without a detail.
    constexpr Verdict(std::nullptr_t) {}
    constexpr Verdict(const Finding* f) : finding(f) {}
    Verdict(const Finding* f, Detail d) : finding(f), detail(std::move(d)) {}
    Verdict(const Finding* f, Detail d, RunPlace place) : finding(f), detail(std::move(d)), run(std::move(place)) {}
};

struct PluginSubject;
struct PortSubject;
struct ParameterSubject;
struct UiSubject;
struct RunSubject;
struct TurtleErrorSubject;
struct PortProblemSubject;

template <class Subject>
using CheckFn = Verdict (*)(const Subject&);

using AnyCheck =
    std::variant<CheckFn<PluginSubject>, CheckFn<PortSubject>, CheckFn<ParameterSubject>, CheckFn<UiSubject>,
                 CheckFn<RunSubject>, CheckFn<TurtleErrorSubject>, CheckFn<PortProblemSubject>>;

struct TestItem {
    const char* name;
    AnyCheck check;
    // Every finding the check can return, for --list-tests and the rules of
    // the machine formats; declared next to the check.
    std::span<const Finding* const> findings = {};
    // What its findings are about in the Turtle; empty: the subject itself.
    About about = {};
};

// What a finding from this check is about: the finding's own, else the check's.
constexpr const About& about_of(const TestItem& item, const Finding& finding) {
    return finding.about.empty() ? item.about : finding.about;
}

// Whether every check of a table takes the subject; each table asserts it
// where it is defined.
template <class Subject>
constexpr bool all_take(std::span<const TestItem> table) {
    for (const TestItem& item : table) {
        if (!std::holds_alternative<CheckFn<Subject>>(item.check)) return false;
    }
    return true;
}

template <class Subject>
Verdict run_check(const TestItem& item, const Subject& subject) {
    return (*std::get_if<CheckFn<Subject>>(&item.check))(subject);
}

extern const std::span<const TestItem> plugin_tests;
extern const std::span<const TestItem> port_tests;
extern const std::span<const TestItem> parameter_tests;
extern const std::span<const TestItem> ui_tests;
// The first of ui_tests, "UI Binary": all that judges a UI whose library the
// host gave up on through the UI's own fault.
extern const std::span<const TestItem> ui_binary_tests;
// The others: what judges a UI whose library was loaded. "UI Binary" has
// nothing to say of such a UI, so its block keeps the nine checks it always had.
extern const std::span<const TestItem> ui_loaded_tests;
extern const std::span<const TestItem> runtime_tests;
// The checks of the replays (the same input through other instances, after
// activate() again and on two threads), whose entries follow the runtime
// table's in the same block.
extern const std::span<const TestItem> replay_tests;
// Both: what the block of a run holds.
std::span<const TestItem> runtime_tests_played();
// The UI Run checks (--open-ui), reported in the UI's block after the UI table.
extern const std::span<const TestItem> ui_run_tests;
// The checks of a loaded UI followed by the UI Run checks: what a loaded UI's
// block holds with --open-ui.
std::span<const TestItem> ui_tests_opened();
// Run once for each error serd met in the plugin's Turtle, and never for a
// bundle without one; its entries follow the plugin table's.
extern const std::span<const TestItem> turtle_tests;
// Run once for each fault in how the plugin's Turtle describes its ports, where
// lilv did not load them as described, and never otherwise; its entries
// follow the Turtle errors'.
extern const std::span<const TestItem> described_port_tests;

// What a table's checks look at.
// RUN is the plugin as the runtime table (--run) sees it, running.
enum class SubjectKind { PLUGIN, PORT, PARAMETER, UI, RUN };
inline constexpr auto SUBJECT_KIND_COUNT = static_cast<std::size_t>(SubjectKind::RUN) + 1;
const char* subject_kind_name(SubjectKind kind);  // "plugin", "port", "parameter", "ui", "run"

struct TestTable {
    SubjectKind subject;
    std::span<const TestItem> tests;
    bool opens_ui = false;  // its checks run only with --open-ui
    // Its checks are rules of a SARIF log only when the run has a finding of
    // theirs, so that the log of every other run stays as it was.
    bool rule_when_found = false;
    bool replays = false;  // the replay checks: rules of SARIF only for a run with --run
};
// Every table: the plugin table, the plugin's Turtle errors and the faults in
// how it describes its ports, the port, parameter and UI tables, then the
// runtime table, the replay checks and the UI Run checks.
std::span<const TestTable> test_tables();

// The entry of a table with this name, or null.
const TestItem* find_test(std::span<const TestItem> table, std::string_view name);

// The level that counts for a finding: 0 for a pass.
uint32_t effective_level(bool pack, const Finding* finding);

// "note", "warn" or "fail" for a level; "fail" for anything else.
const char* level_name(uint32_t level);

// A copy of a URI node's URI; nothing for a literal, a blank node or null.
Detail detail_from_node(const LilvNode* node);

bool whitelist_match(const std::vector<WhitelistRule>& whitelist, const char* uri, const char* test_name);

}  // namespace vetter
