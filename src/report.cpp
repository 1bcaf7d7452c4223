/*
 * Runs the check tables over one plugin and turns their outcomes into subject records, with
 * helpers that print such records as text. run_plugin_checks walks the plugin, its ports,
 * parameters and UIs, and run_test_table sends a table through run_checks and then report_block,
 * which hands the record to report_subject. The RunState carries the subject between them: the
 * matching pointer (port, parameter or ui) must be set before a table runs and cleared afterwards,
 * because current_subject tells the kind of subject from it. A failure makes the result false but
 * does not stop the checks that follow.
 */
#include "report.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "checks/port.h"
#include "checks/runtime.h"
#include "lilv_ptr.h"

namespace vetter {

// The level used for showing and failing. The pack's own level replaces the normal one only when
// pack mode is on and that level is not 0, so 0 in pack_level means "same as usual". No finding
// gives 0, which no mask can match.
uint32_t effective_level(const RunState& st, const Finding* finding) {
    if (finding == nullptr) return 0;
    if (st.pack && finding->pack_level != 0) return static_cast<uint32_t>(finding->pack_level);
    return static_cast<uint32_t>(finding->level);
}

const char* level_name(uint32_t level) {
    if (level == LEVEL_NOTE) return "note";
    if (level == LEVEL_WARN) return "warn";
    // Anything that is not exactly NOTE or WARN ends here, including 0 and combined bits, so
    // callers should pass a single level.
    return "fail";
}

const char* status_label(Status status) {
    switch (status) {
    case Status::PASS: return "PASS";
    case Status::SKIP: return "SKIP";
    case Status::NOTE: return "NOTE";
    case Status::WARN: return "WARN";
    case Status::FAIL: return "FAIL";
    }
    // Reached only by a value that matches no case; it then reads as a failure, not as a pass.
    return "FAIL";
}

const char* subject_kind_name(SubjectKind kind) {
    switch (kind) {
    case SubjectKind::PLUGIN: return "plugin";
    case SubjectKind::PORT: return "port";
    case SubjectKind::PARAMETER: return "parameter";
    case SubjectKind::UI: return "ui";
    case SubjectKind::RUN: return "run";
    }
    return "plugin";
}

const char* plugin_state_name(PluginState state) {
    switch (state) {
    case PluginState::CHECKED: return "checked";
    case PluginState::UNRESOLVED: return "unresolved";
    case PluginState::CRASHED: return "crashed";
    case PluginState::TIMED_OUT: return "timed_out";
    case PluginState::KILLED: return "killed";
    case PluginState::NOT_STARTED: return "not_started";
    case PluginState::NO_REPORT: return "no_report";
    }
    return "checked";
}

const std::array<TestTable, 5> test_tables = {{
    {SubjectKind::PLUGIN, plugin_tests},
    {SubjectKind::PORT, port_tests},
    {SubjectKind::PARAMETER, parameter_tests},
    {SubjectKind::UI, ui_tests},
    {SubjectKind::RUN, runtime_tests},
}};

// A missing node and a node that is not a URI both give no detail, which makes format_message
// return nothing, so the finding's raw message is used.
Detail detail_from_node(const LilvNode* node) {
    if (node == nullptr || !lilv_node_is_uri(node)) return std::nullopt;
    const char* uri = lilv_node_as_uri(node);
    return std::string(uri != nullptr ? uri : "");
}

void set_detail(RunState& st, Detail detail) {
    // The slot is set only while run_checks is inside a check. A detail set at another time is
    // dropped, and a second one from the same check replaces the first.
    if (st.detail_slot != nullptr) *st.detail_slot = std::move(detail);
}

// Row 0 is for output that is no terminal, row 1 for a terminal. The columns are indexed by
// Colour, so their order must follow that enum. The empty strings let callers use the same format
// with and without colour.
const std::array<std::array<const char*, N_COLOURS>, 2> report_colours = {{
    {"", "", "", "", "", "", "", ""},
    {"\033[1m", "\033[31m", "\033[32m", "\033[33m", "\033[34m", "\033[35m", "\033[36m", "\033[0m"},
}};

const char* colour(const RunState& st, Colour c) { return report_colours[st.atty ? 1 : 0][c]; }

// A rule matches when both its patterns do, and a null pattern matches everything, so a rule with
// only a test pattern excuses that test for every URI. Matching is by shell wildcards and ignores
// case. An empty list excuses nothing.
bool whitelist_match(const std::vector<WhitelistRule>& whitelist, const char* uri, const char* test_name) {
    for (const WhitelistRule& rule : whitelist) {
        const bool uri_ok = rule.uri_pattern == nullptr || fnmatch(rule.uri_pattern, uri, FNM_CASEFOLD) == 0;
        const bool test_ok = rule.test_pattern == nullptr || fnmatch(rule.test_pattern, test_name, FNM_CASEFOLD) == 0;
        if (uri_ok && test_ok) return true;
    }
    return false;
}

// Works in place: out never gets ahead of in, so the text can only shrink. Tags and entities are
// dropped, not decoded, and a run of spaces becomes one. "<b>Gain</b>  in dB" becomes "Gain in
// dB", and "R&amp;D" becomes "RD".
void strip_markup(char* text) {
    bool in_tag = false;
    bool in_entity = false;
    bool after_space = false;
    char* out = text;
    for (const char* in = text; *in != '\0'; ++in) {
        const char c = *in;
        if (c == '<') {
            in_tag = true;
            continue;
        }
        // Only a '>' that closes a tag is swallowed; one in plain text falls through and is kept.
        // The same goes for ';' and entities below.
        if (c == '>' && in_tag) {
            in_tag = false;
            continue;
        }
        if (c == '&') {
            in_entity = true;
            continue;
        }
        if (c == ';' && in_entity) {
            in_entity = false;
            continue;
        }
        if (c == ' ') {
            if (after_space) continue;
            after_space = true;
        } else if (c != '>' && c != ';') {
            after_space = false;
        }
        if (!in_tag && !in_entity) *out++ = c;
    }
    *out = '\0';
}

namespace {

// The message with the detail in place of its "%s", when both exist.
std::optional<std::string> format_message(const Finding& finding, const Detail& detail) {
    if (!detail) return std::nullopt;
    // The message is searched, not used as a printf format, so a '%' in the message or the detail
    // does no harm. Only the first "%s" is replaced.
    const char* at = std::strstr(finding.message, "%s");
    if (at == nullptr) return std::nullopt;
    std::string out(finding.message, at);
    out += *detail;
    // Skips the two characters of "%s".
    out += at + 2;
    return out;
}

// A finding's own hint wins. Otherwise the see-also URI is looked up in the loaded world for an
// lv2:documentation value, and a value that is no string counts as none. The text is copied
// because lilv's pointer belongs to the node.
std::optional<std::string> documentation(const RunState& st, const Finding& finding) {
    if (finding.hint != nullptr) return std::string(finding.hint);
    const NodePtr subject(lilv_new_uri(st.world, finding.see_also));
    if (!subject) return std::nullopt;
    const NodePtr doc(lilv_world_get(st.world, subject.get(), st.node(LV2__documentation), nullptr));
    if (!doc || !lilv_node_is_string(doc.get())) return std::nullopt;
    const char* text = lilv_node_as_string(doc.get());
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

}  // namespace

void print_result_entry(const RunState& st, const char* label, Colour col, const OutcomeRecord& outcome) {
    report_printf("    [%s%s%s]  %s\n", colour(st, col), label, colour(st, RESET), outcome.test.c_str());
    report_printf("              %s\n", outcome.message.c_str());
    if (outcome.documentation) {
        const std::string& text = *outcome.documentation;
        std::size_t start = 0;
        for (;;) {
            const std::size_t nl = text.find('\n', start);
            // On the last line nl is npos, and the huge count makes substr take the rest. For
            // "a\nb" the first round prints 1 character from 0, the second everything from 2.
            // Empty text still prints one blank line.
            report_printf("                %s\n", text.substr(start, nl - start).c_str());
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    report_printf("              seeAlso: <%s>\n", outcome.see_also.c_str());
}

namespace {

Colour status_colour(Status status) {
    switch (status) {
    case Status::PASS:
    // An excused finding shares the colour of a pass; only its label tells them apart.
    case Status::SKIP: return GREEN;
    case Status::NOTE: return CYAN;
    case Status::WARN: return YELLOW;
    case Status::FAIL: return RED;
    }
    return RESET;
}

// The status of a finding that is not excused, by its level; whether the
// text shows it is the caller's question.
Status status_of_level(uint32_t level) {
    if (level == LEVEL_NOTE) return Status::NOTE;
    if (level == LEVEL_WARN) return Status::WARN;
    return Status::FAIL;
}

}  // namespace

void print_subject_record(const RunState& st, const SubjectRecord& record) {
    // A subject that is not reported prints nothing at all, not even its header.
    if (!record.reported) return;
    // The header goes through "%s" because it can hold a URI or symbol with a '%' in it.
    if (!record.header.empty()) report_printf("%s", record.header.c_str());
    for (const OutcomeRecord& outcome : record.outcomes) {
        if (!outcome.shown) continue;
        if (outcome.status == Status::PASS) {
            report_printf("    [%s%s%s]  %s\n", colour(st, GREEN), "PASS", colour(st, RESET), outcome.test.c_str());
        } else {
            print_result_entry(st, status_label(outcome.status), status_colour(outcome.status), outcome);
        }
    }
}

// Turns one outcome into its record. The reported argument is the verdict on the whole subject:
// without it no outcome is shown and none counts as failing.
OutcomeRecord outcome_record(const RunState& st, const TestItem& item, const TestOutcome& outcome, bool reported) {
    OutcomeRecord record;
    record.test = item.name;
    const Finding* finding = outcome.finding;
    if (finding == nullptr) {
        // A passed test keeps the record's default status and is shown only when passes are asked
        // for.
        record.shown = reported && (st.show_mask & LEVEL_PASS) != 0;
        return record;
    }
    record.level = effective_level(st, finding);
    record.message = format_message(*finding, outcome.detail).value_or(finding->message);
    record.see_also = finding->see_also;
    if (finding->hint != nullptr) record.hint = finding->hint;
    // An excused finding is shown as SKIP whatever its own level, and fails is left alone, so it
    // cannot fail the subject.
    if (outcome.whitelisted) {
        record.status = Status::SKIP;
        record.shown = reported;
    } else {
        const uint32_t shown_level = record.level & st.show_mask;
        // The finding is shown only if its masked level is exactly one known level. A WARN with
        // warnings hidden gives 0 here, so it is not shown, but its status still comes from the
        // full level and stays WARN.
        const bool known = shown_level == LEVEL_NOTE || shown_level == LEVEL_WARN || shown_level == LEVEL_FAIL;
        record.status = status_of_level(known ? shown_level : record.level);
        record.shown = reported && known;
        // Failing follows error_mask, not show_mask, so a finding whose level is hidden can still
        // fail a subject that is reported for another reason.
        record.fails = reported && (record.level & st.error_mask) != 0;
    }
    if (record.shown && st.debug) {
        if (std::optional<std::string> doc = documentation(st, *finding)) {
            strip_markup(doc->data());
            // strip_markup only moves the terminator; the string's own length has to be cut to
            // match it.
            doc->resize(std::strlen(doc->c_str()));
            record.documentation = std::move(doc);
        }
    }
    return record;
}

// Runs every check of the table without stopping at a finding, and fills outcomes, which must have
// at least as many entries as the table. Returns whether some finding has a level in show_mask;
// excused findings count too.
bool run_checks(RunState& st, std::span<const TestItem> table, const char* subject_uri,
                std::span<TestOutcome> outcomes) {
    bool shown = false;
    for (std::size_t i = 0; i < table.size(); ++i) {
        TestOutcome& outcome = outcomes[i];
        outcome.whitelisted = whitelist_match(st.whitelist, subject_uri, table[i].name);
        outcome.detail.reset();
        // The check reports its detail through set_detail, which writes here. The slot is cleared
        // right after the call so that it cannot point into outcomes that are gone.
        st.detail_slot = &outcome.detail;
        outcome.finding = table[i].check(st);
        st.detail_slot = nullptr;
        if ((effective_level(st, outcome.finding) & st.show_mask) != 0) shown = true;
    }
    return shown;
}

namespace {

// Set while the parameter loop runs over the plugin's patch:writable list.
bool writable_parameters = false;

// The subject under test, as the suites leave it in the RunState; the
// runtime table's is the plugin, running.
SubjectRecord current_subject(const RunState& st, std::span<const TestItem> table, const std::string* header) {
    SubjectRecord record;
    if (header != nullptr) record.header = *header;
    // Tested first, because during the runtime checks the RunState alone looks like that of the
    // plugin. The tables are compared by address, so a copy of runtime_tests would not be
    // recognised.
    if (table.data() == runtime_tests.data()) {
        record.kind = SubjectKind::RUN;
        record.uri = st.plugin_uri != nullptr ? st.plugin_uri : "";
    } else if (st.ui != nullptr) {
        record.kind = SubjectKind::UI;
        record.uri = lilv_node_as_uri(lilv_ui_get_uri(st.ui));
    } else if (st.parameter != nullptr) {
        record.kind = SubjectKind::PARAMETER;
        const char* uri = lilv_node_as_uri(st.parameter);
        record.uri = uri != nullptr ? uri : "";
        record.writable = writable_parameters;
    } else if (st.port != nullptr) {
        // A port is identified by index and symbol; its uri is left unset.
        record.kind = SubjectKind::PORT;
        record.index = lilv_port_get_index(st.plugin, st.port);
        record.symbol = lilv_node_as_string(lilv_port_get_symbol(st.plugin, st.port));
    } else {
        record.uri = st.plugin_uri != nullptr ? st.plugin_uri : "";
    }
    return record;
}

}  // namespace

bool report_block(RunState& st, std::span<const TestItem> table, std::span<TestOutcome> outcomes, bool shown,
                  const std::string* header) {
    SubjectRecord record = current_subject(st, table, header);
    record.checked = true;
    // A subject is reported when passes are shown or when a check found something to show.
    record.reported = (st.show_mask & LEVEL_PASS) != 0 || shown;
    record.outcomes.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        record.outcomes.push_back(outcome_record(st, table[i], outcomes[i], record.reported));
        if (record.outcomes.back().fails) record.pass = false;
    }
    // Read before the record is moved away on the next line.
    const bool pass = record.pass;
    report_subject(st, std::move(record));
    return pass;
}

bool run_test_table(RunState& st, std::span<const TestItem> table, const char* subject_uri, const std::string* header) {
    std::vector<TestOutcome> outcomes(table.size());
    const bool shown = run_checks(st, table, subject_uri, outcomes);
    return report_block(st, table, outcomes, shown, header);
}

namespace {

// The attribute lets the compiler check the arguments against the format, as it does for printf.
std::string block_header(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string block_header(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    const int n = vasprintf(&text, format, args);
    va_end(args);
    // After a failure text is undefined and must be neither read nor freed. The header is then
    // empty, and print_subject_record leaves it out.
    if (n < 0) return {};
    std::string out(text, static_cast<std::size_t>(n));
    std::free(text);
    return out;
}

}  // namespace

// Needs st.plugin and st.port to be set. Whitelist rules are matched against the plugin's URI, as
// for parameters, since a port has none of its own here. Without colour, port 0 with the symbol
// "in" gets the header "  {0 : in}".
bool run_port_checks(RunState& st) {
    const std::string header =
        block_header("  %s{%d : %s}%s\n", colour(st, BOLD), static_cast<int>(lilv_port_get_index(st.plugin, st.port)),
                     lilv_node_as_string(lilv_port_get_symbol(st.plugin, st.port)), colour(st, RESET));
    return run_test_table(st, port_tests, st.plugin_uri, &header);
}

bool run_parameter_checks(RunState& st) {
    const std::string header =
        block_header("  %s<%s>%s\n", colour(st, BOLD), lilv_node_as_uri(st.parameter), colour(st, RESET));
    return run_test_table(st, parameter_tests, st.plugin_uri, &header);
}

namespace {

// lilv orders a collection by where its nodes happen to sit in memory, so
// its own order would change with what ran before. Parameters are checked,
// and reported, in the order of their URIs instead, which is the same on every
// run and whether or not the plugin is checked in a child process.
std::vector<const LilvNode*> in_uri_order(const LilvNodes* list) {
    // The nodes are borrowed from the list, which must outlive this vector. Null entries are kept,
    // so that the caller can count them as failures, and sort first as empty text.
    std::vector<const LilvNode*> nodes;
    LILV_FOREACH (nodes, it, list) nodes.push_back(lilv_nodes_get(list, it));
    const auto text = [](const LilvNode* n) {
        const char* s = n != nullptr ? lilv_node_as_string(n) : nullptr;
        return std::string_view(s != nullptr ? s : "");
    };
    std::stable_sort(nodes.begin(), nodes.end(),
                     [&](const LilvNode* a, const LilvNode* b) { return text(a) < text(b); });
    return nodes;
}

bool run_parameter_list(RunState& st, const LilvNodes* list, bool writable) {
    // current_subject copies this flag into each parameter's record, so it must be set before the
    // loop.
    writable_parameters = writable;
    bool pass = true;
    for (const LilvNode* param : in_uri_order(list)) {
        if (param == nullptr) {
            pass = false;
            continue;
        }
        st.parameter = param;
        const bool ok = run_parameter_checks(st);
        // Cleared before anything else runs, or current_subject would take a later port or plugin
        // table for this parameter's.
        st.parameter = nullptr;
        if (!ok) pass = false;
    }
    return pass;
}

}  // namespace

// Checks the plugin itself first, then its running behaviour if asked for, then ports, writable
// parameters, readable parameters and UIs. A parameter in both lists is checked twice, once as
// each.
bool run_plugin_checks(RunState& st) {
    bool pass = true;
    NodesPtr writables(lilv_plugin_get_value(st.plugin, st.node(PATCH__writable)));
    NodesPtr readables(lilv_plugin_get_value(st.plugin, st.node(PATCH__readable)));
    // The RunState only borrows these lists; the local pointers own them. Each is set to null
    // again once its list is released below.
    st.writables = writables.get();
    st.readables = readables.get();

    if (!run_test_table(st, plugin_tests, st.plugin_uri, nullptr)) pass = false;
    if (st.run && !run_runtime_checks(st)) pass = false;

    // Held in a named object that lives until this function returns, so it outlasts the port loop.
    const PortChecksScope port_checks = prepare_port_checks(st);
    const uint32_t n_ports = lilv_plugin_get_num_ports(st.plugin);
    for (uint32_t i = 0; i < n_ports; ++i) {
        st.port = lilv_plugin_get_port_by_index(st.plugin, i);
        // A port that lilv cannot give fails the plugin, but the remaining ports are still
        // checked.
        if (st.port == nullptr) {
            pass = false;
            continue;
        }
        const bool ok = run_port_checks(st);
        st.port = nullptr;
        if (!ok) pass = false;
    }

    if (writables && !run_parameter_list(st, writables.get(), true)) pass = false;
    writables.reset();
    st.writables = nullptr;
    if (readables && !run_parameter_list(st, readables.get(), false)) pass = false;
    readables.reset();
    st.readables = nullptr;

    const UIsPtr uis(lilv_plugin_get_uis(st.plugin));
    if (uis) {
        LILV_FOREACH (uis, it, uis.get()) {
            const LilvUI* ui = lilv_uis_get(uis.get(), it);
            if (ui == nullptr) {
                pass = false;
                continue;
            }
            st.ui = ui;
            const LilvNode* ui_uri = lilv_ui_get_uri(ui);
            // Brings the UI's own data into the world before its checks query it. It is unloaded
            // after them, once st.ui is cleared, so that it does not stay for the next UI.
            lilv_world_load_resource(st.world, ui_uri);
            report_ui_pending(st, lilv_node_as_uri(ui_uri));
            const bool ok = run_ui_checks(st);
            st.ui = nullptr;
            lilv_world_unload_resource(st.world, ui_uri);
            if (!ok) pass = false;
        }
    }

    report_printf("\n");
    return pass;
}

}  // namespace vetter
