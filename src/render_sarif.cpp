// SARIF 2.1.0, as GitHub code scanning takes it: one run, the tests of the
// tables as its rules, every finding the text report shows as a result. A
// whitelisted finding (SKIP) is a result with an external suppression. A
// result's physical location is the place in the Turtle it is about (else
// the plugin's data file), relative to --source-root when it is inside it;
// the subject is its logical location and begins its message. Its
// fingerprint leaves out what moves between runs (lines, the offending
// value). URIs that could not be checked to the end are notifications of the
// invocation.
#include <cstdio>
#include <map>
#include <set>

#include "render.h"
#include "signal_name.h"

namespace vetter {
namespace {

const char* sarif_level(uint32_t level) { return compiler_level(level); }

// The base that relative artifact URIs are resolved against.
constexpr const char* SOURCE_ROOT_ID = "%SRCROOT%";

// Code scanning cuts rule descriptions at this many characters; the help
// has the whole text.
constexpr std::size_t DESCRIPTION_LIMIT = 1024;

Json text_message(std::string text) {
    Json m = Json::object();
    m.set("text", std::move(text));
    return m;
}

// "%s" reads as an ellipsis in a description.
std::string without_placeholder(const char* message) {
    std::string s = message;
    for (std::size_t at = s.find("%s"); at != std::string::npos; at = s.find("%s", at)) s.replace(at, 2, "...");
    return s;
}

// The text cut, at a character's boundary, to the limit of a description.
std::string description(std::string text) {
    if (text.size() <= DESCRIPTION_LIMIT) return text;
    std::size_t cut = DESCRIPTION_LIMIT - 3;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "\xE2\x80\xA6";  // U+2026
}

uint32_t worst_level(const TestItem& item) {
    uint32_t worst = 0;
    for (const Finding* f : item.findings) worst = std::max(worst, static_cast<uint32_t>(f->level));
    return worst;
}

// The hint and documentation of each finding, each text once.
std::string explanation(const RunRecord& run, const TestItem& item) {
    std::string text;
    std::set<std::string, std::less<>> seen;
    const auto add = [&](std::string_view piece) {
        if (piece.empty() || !seen.emplace(piece).second) return;
        if (!text.empty()) text += "\n\n";
        text += piece;
    };
    for (const Finding* f : item.findings) {
        if (f->hint != nullptr) add(f->hint);
    }
    for (const Finding* f : item.findings) {
        if (auto it = run.see_also_documentation.find(f->see_also); it != run.see_also_documentation.end())
            add(it->second);
    }
    return text;
}

// Two spaces before each line of the text.
std::string indented(std::string text) {
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 3))
        text.replace(at, 1, "\n  ");
    return "  " + text + "\n";
}

// Each finding the test can report: its level and message, its hint and
// documentation, and its see-also URI.
std::string rule_help(const RunRecord& run, const TestItem& item) {
    std::string help;
    for (const Finding* f : item.findings) {
        if (!help.empty()) help += '\n';
        help +=
            std::string(level_name(static_cast<uint32_t>(f->level))) + ": " + without_placeholder(f->message) + "\n";
        if (f->hint != nullptr) help += indented(f->hint);
        auto it = run.see_also_documentation.find(f->see_also);
        if (it != run.see_also_documentation.end() && (f->hint == nullptr || it->second != f->hint))
            help += indented(it->second);
        help += std::string("  seeAlso: <") + f->see_also + ">\n";
    }
    return help;
}

Json rule_json(const RunRecord& run, const TestTable& table, const TestItem& item) {
    Json rule = Json::object();
    rule.set("id", item.name);
    rule.set("name", item.name);
    std::string summary = std::string("Checks each ") + subject_kind_name(table.subject) + "; it reports: ";
    for (std::size_t i = 0; i < item.findings.size(); ++i) {
        if (i > 0) summary += "; ";
        summary += without_placeholder(item.findings[i]->message);
    }
    std::string full = explanation(run, item);
    rule.set("shortDescription", text_message(description(summary)));
    rule.set("fullDescription", text_message(description(full.empty() ? summary : std::move(full))));
    rule.set("help", text_message(rule_help(run, item)));
    if (!item.findings.empty()) rule.set("helpUri", item.findings.front()->see_also);
    Json configuration = Json::object();
    configuration.set("level", sarif_level(worst_level(item)));
    rule.set("defaultConfiguration", std::move(configuration));
    Json properties = Json::object();
    properties.set("subject", subject_kind_name(table.subject));
    rule.set("properties", std::move(properties));
    return rule;
}

struct Rules {
    Json list = Json::array();
    std::map<std::string, std::size_t, std::less<>> index;
};

// Whether a finding of the test is among the run's results.
bool found(const RunRecord& run, std::string_view test) {
    for (const PluginRecord& plugin : run.plugins) {
        for (const SubjectRecord& subject : plugin.subjects) {
            for (const OutcomeRecord& outcome : subject.outcomes) {
                if (outcome.test == test) return true;
            }
        }
    }
    return false;
}

// The UI Run checks are rules only of a run that opened UIs, the replay
// checks only of one that ran plugins, and the checks of a table that only
// has entries for faults only of a run with one of their findings, so that
// the report of any other run stays as it was before they existed.
Rules rules(const RunRecord& run) {
    Rules r;
    for (const TestTable& table : test_tables()) {
        if ((table.opens_ui && !run.open_ui) || (table.replays && !run.run)) continue;
        for (const TestItem& item : table.tests) {
            if (table.rule_when_found && !found(run, item.name)) continue;
            r.index.emplace(item.name, r.list.size());
            r.list.push(rule_json(run, table, item));
        }
    }
    return r;
}

// A path as a URI reference: every byte but the unreserved ones and '/'
// percent-encoded (':' too, which would read as a scheme).
std::string uri_path(std::string_view path) {
    std::string out;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += ch;
            continue;
        }
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

std::string file_uri(std::string_view path) { return "file://" + uri_path(path); }

Json artifact_location(const RunRecord& run, const std::string& file, bool& used_root) {
    const ReportPath path = report_path(run, file);
    Json artifact = Json::object();
    if (!path.relative) {
        artifact.set("uri", file_uri(path.path));
        return artifact;
    }
    used_root = true;
    artifact.set("uri", uri_path(path.path));
    artifact.set("uriBaseId", SOURCE_ROOT_ID);
    return artifact;
}

// The runtime table's subject is the plugin itself.
Json logical_location(const PluginRecord& plugin, const SubjectRecord& subject) {
    const bool plugin_itself = subject.kind == SubjectKind::PLUGIN || subject.kind == SubjectKind::RUN;
    Json l = Json::object();
    l.set("name", subject_name(subject));
    l.set("fullyQualifiedName", plugin_itself ? plugin.uri : plugin.uri + " " + subject_name(subject));
    l.set("kind", subject_kind_name(plugin_itself ? SubjectKind::PLUGIN : subject.kind));
    return l;
}

Json location(const RunRecord& run, const PluginRecord& plugin, const SubjectRecord& subject,
              const OutcomeRecord& outcome, bool& used_root) {
    Json loc = Json::object();
    if (const std::optional<SourceLocation> place = finding_place(plugin, outcome)) {
        Json physical = Json::object();
        physical.set("artifactLocation", artifact_location(run, place->file, used_root));
        if (place->line > 0) {
            Json region = Json::object();
            region.set("startLine", place->line);
            if (place->column > 0) region.set("startColumn", place->column);
            physical.set("region", std::move(region));
        }
        loc.set("physicalLocation", std::move(physical));
    }
    Json logical = Json::array();
    logical.push(logical_location(plugin, subject));
    loc.set("logicalLocations", std::move(logical));
    return loc;
}

// The subject first, where a reader of the alert looks: "Port {3 : gain}: ".
std::string subject_prefix(const SubjectRecord& subject) {
    switch (subject.kind) {
    case SubjectKind::PLUGIN:
    case SubjectKind::RUN: return {};
    case SubjectKind::PORT: return "Port " + subject_name(subject) + ": ";
    case SubjectKind::PARAMETER: return "Parameter <" + subject.uri + ">: ";
    case SubjectKind::UI: return "UI <" + subject.uri + ">: ";
    }
    return {};
}

// The catalogue's message of the finding, with "%s" where the record has its
// offending value; the record's message when no finding of its test has that
// shape.
std::string message_template(const OutcomeRecord& outcome) {
    for (const TestTable& table : test_tables()) {
        const TestItem* item = find_test(table.tests, outcome.test);
        if (item == nullptr) continue;
        for (const Finding* f : item->findings) {
            const std::string_view pattern = f->message;
            const std::size_t at = pattern.find("%s");
            if (at == std::string_view::npos) {
                if (pattern == outcome.message) return outcome.message;
                continue;
            }
            const std::string_view head = pattern.substr(0, at);
            const std::string_view tail = pattern.substr(at + 2);
            const std::string_view message = outcome.message;
            if (message.size() >= head.size() + tail.size() && message.starts_with(head) && message.ends_with(tail))
                return f->message;
        }
    }
    return outcome.message;
}

// 64-bit FNV-1a: the same on every machine and in every run.
uint64_t fnv1a(std::string_view text, uint64_t hash = 0xcbf29ce484222325ULL) {
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// What stays when the bundle is edited elsewhere: the rule, the plugin, the
// subject (a port by its symbol) and the message without its offending
// value. Results that share all of these are told apart by their order.
struct Fingerprints {
    std::map<uint64_t, unsigned> seen;

    std::string next(const PluginRecord& plugin, const SubjectRecord& subject, const OutcomeRecord& outcome) {
        std::string key = outcome.test;
        key += '\0';
        key += plugin.uri;
        key += '\0';
        key += subject_kind_name(subject.kind);
        key += '\0';
        key += subject.kind == SubjectKind::PORT ? subject.symbol : subject.uri;
        key += '\0';
        key += message_template(outcome);
        const uint64_t hash = fnv1a(key);
        char text[32];
        std::snprintf(text, sizeof text, "%016llx:%u", static_cast<unsigned long long>(hash), ++seen[hash]);
        return text;
    }
};

constexpr const char* FINGERPRINT_KEY = "vetterFinding/v1";

Json result_json(const RunRecord& run, const PluginRecord& plugin, const SubjectRecord& subject,
                 const OutcomeRecord& outcome, const Rules& rules, Fingerprints& fingerprints, bool& used_root) {
    Json r = Json::object();
    r.set("ruleId", outcome.test);
    if (auto it = rules.index.find(outcome.test); it != rules.index.end()) r.set("ruleIndex", it->second);
    r.set("level", sarif_level(outcome.level));
    r.set("message", text_message(subject_prefix(subject) + outcome.message));
    Json locations = Json::array();
    locations.push(location(run, plugin, subject, outcome, used_root));
    r.set("locations", std::move(locations));
    Json fingerprint = Json::object();
    fingerprint.set(FINGERPRINT_KEY, fingerprints.next(plugin, subject, outcome));
    r.set("partialFingerprints", std::move(fingerprint));
    if (outcome.status == Status::SKIP) {
        Json suppression = Json::object();
        suppression.set("kind", "external");
        suppression.set("justification", outcome.justification ? *outcome.justification
                                                               : std::string("whitelisted on the command line"));
        Json suppressions = Json::array();
        suppressions.push(std::move(suppression));
        r.set("suppressions", std::move(suppressions));
    }
    Json properties = Json::object();
    properties.set("pluginUri", plugin.uri);
    properties.set("seeAlso", outcome.see_also);
    properties.set("failsPlugin", outcome.fails);
    if (outcome.documentation) properties.set("documentation", *outcome.documentation);
    r.set("properties", std::move(properties));
    return r;
}

Json invocation(const RunRecord& run) {
    Json notifications = Json::array();
    for (const PluginRecord& plugin : run.plugins) {
        const std::string problem = plugin_problem(plugin);
        if (problem.empty()) continue;
        std::string message = "<" + plugin.uri + ">: " + problem;
        Json n = Json::object();
        n.set("level", "error");
        n.set("message", text_message(std::move(message)));
        Json properties = Json::object();
        properties.set("pluginUri", plugin.uri);
        properties.set("state", plugin_state_name(plugin.state));
        n.set("properties", std::move(properties));
        notifications.push(std::move(n));
    }
    Json inv = Json::object();
    // A run stopped by a signal did not finish: its exit code is the
    // signal's, and the URIs it left have their notifications.
    inv.set("executionSuccessful", run.stop_signal == 0);
    inv.set("exitCode", run.exit_status);
    if (run.stop_signal != 0) {
        const std::string name = signal_name(run.stop_signal);
        inv.set("exitCodeDescription", "interrupted by " + name);
        inv.set("exitSignalName", name);
        inv.set("exitSignalNumber", run.stop_signal);
    }
    inv.set("toolExecutionNotifications", std::move(notifications));
    return inv;
}

}  // namespace

std::string render_sarif(const RunRecord& run) {
    const Rules rule_set = rules(run);
    Fingerprints fingerprints;
    bool used_root = false;
    Json results = Json::array();
    for (const PluginRecord& plugin : run.plugins) {
        for (const SubjectRecord& subject : plugin.subjects) {
            for (const OutcomeRecord& outcome : subject.outcomes) {
                if (!outcome.shown || outcome.status == Status::PASS) continue;
                results.push(result_json(run, plugin, subject, outcome, rule_set, fingerprints, used_root));
            }
        }
    }
    Json bases = Json::object();
    if (used_root) {
        Json root = Json::object();
        root.set("uri", file_uri(run.source_roots.front()));
        bases.set(SOURCE_ROOT_ID, std::move(root));
    }

    Json driver = Json::object();
    driver.set("name", TOOL_NAME);
    driver.set("version", TOOL_VERSION);
    driver.set("semanticVersion", TOOL_VERSION);
    driver.set("rules", rule_set.list);
    Json tool = Json::object();
    tool.set("driver", std::move(driver));

    Json invocations = Json::array();
    invocations.push(invocation(run));

    Json sarif_run = Json::object();
    sarif_run.set("tool", std::move(tool));
    sarif_run.set("invocations", std::move(invocations));
    if (bases.size() > 0) sarif_run.set("originalUriBaseIds", std::move(bases));
    sarif_run.set("results", std::move(results));

    Json runs = Json::array();
    runs.push(std::move(sarif_run));
    Json doc = Json::object();
    doc.set("$schema", "https://json.schemastore.org/sarif-2.1.0.json");
    doc.set("version", "2.1.0");
    doc.set("runs", std::move(runs));
    return doc.dump();
}

}  // namespace vetter
