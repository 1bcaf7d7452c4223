/*
 * Joins the check tables into one list and holds the small rules for reading their results: a
 * finding's level and its name, the detail taken from a node, and whether the whitelist covers a
 * check. The tables are only viewed through spans, so the joined ones live in function statics
 * that outlast every caller.
 */
#include "catalogue.h"

#include <fnmatch.h>

namespace vetter {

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

// The flags after the tests follow TestTable's field order: opens_ui, rule_when_found, replays. So
// "false, true" sets rule_when_found alone.
std::span<const TestTable> test_tables() {
    // Built on first use: the tables are defined in the check files.
    static const std::array<TestTable, 9> tables = {{
        {SubjectKind::PLUGIN, plugin_tests},
        {SubjectKind::PLUGIN, turtle_tests},
        {SubjectKind::PLUGIN, described_port_tests, false, true},
        {SubjectKind::PORT, port_tests},
        {SubjectKind::PARAMETER, parameter_tests},
        {SubjectKind::UI, ui_tests},
        {SubjectKind::RUN, runtime_tests},
        {SubjectKind::RUN, replay_tests, false, false, true},
        {SubjectKind::UI, ui_run_tests, true},
    }};
    return tables;
}

namespace {

// One table's entries followed by another's, for a block that holds both.
std::vector<TestItem> one_after_other(std::span<const TestItem> first, std::span<const TestItem> then) {
    std::vector<TestItem> items(first.begin(), first.end());
    items.insert(items.end(), then.begin(), then.end());
    return items;
}

}  // namespace

std::span<const TestItem> runtime_tests_played() {
    // Joined on the first call, not at start-up, when the tables from other files might not be
    // initialised yet.
    static const std::vector<TestItem> both = one_after_other(runtime_tests, replay_tests);
    return both;
}

std::span<const TestItem> ui_tests_opened() {
    static const std::vector<TestItem> both = one_after_other(ui_loaded_tests, ui_run_tests);
    return both;
}

const TestItem* find_test(std::span<const TestItem> table, std::string_view name) {
    for (const TestItem& item : table) {
        if (name == item.name) return &item;
    }
    return nullptr;
}

uint32_t effective_level(bool pack, const Finding* finding) {
    if (finding == nullptr) return 0;
    // A warning whose pack_level is LEVEL_FAIL counts as a failure in packager mode; a pack_level
    // of 0 keeps the warning.
    if (pack && finding->pack_level != 0) return static_cast<uint32_t>(finding->pack_level);
    return static_cast<uint32_t>(finding->level);
}

const char* level_name(uint32_t level) {
    if (level == LEVEL_NOTE) return "note";
    if (level == LEVEL_WARN) return "warn";
    // A pass, level 0, would also come out as "fail", so callers need to rule it out first.
    return "fail";
}

Detail detail_from_node(const LilvNode* node) {
    if (node == nullptr || !lilv_node_is_uri(node)) return std::nullopt;
    const char* uri = lilv_node_as_uri(node);
    return std::string(uri != nullptr ? uri : "");
}

bool whitelist_match(const std::vector<WhitelistRule>& whitelist, const char* uri, const char* test_name) {
    for (const WhitelistRule& rule : whitelist) {
        const bool uri_ok = rule.uri_pattern == nullptr || fnmatch(rule.uri_pattern, uri, FNM_CASEFOLD) == 0;
        const bool test_ok = rule.test_pattern == nullptr || fnmatch(rule.test_pattern, test_name, FNM_CASEFOLD) == 0;
        if (uri_ok && test_ok) return true;
    }
    return false;
}

}  // namespace vetter
