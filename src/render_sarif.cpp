// SARIF 2.1.0: one run, the tests of the four tables as its rules, every
// finding the text report shows as a result. A whitelisted finding (SKIP) is
// a result with an external suppression. A result's physical location is the
// plugin's data file, relative to its bundle; the subject is its logical
// location. URIs that could not be checked to the end are notifications of
// the invocation.
#include <map>

#include "render.h"

namespace vetter {
namespace {

const char* sarif_level(uint32_t level) {
    if (level == LEVEL_NOTE) return "note";
    if (level == LEVEL_WARN) return "warning";
    return "error";
}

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

uint32_t worst_level(const TestItem& item) {
    uint32_t worst = 0;
    for (const Finding* f : item.findings) worst = std::max(worst, static_cast<uint32_t>(f->level));
    return worst;
}

Json rule_json(const TestTable& table, const TestItem& item) {
    Json rule = Json::object();
    rule.set("id", item.name);
    rule.set("name", item.name);
    std::string summary = std::string("Checks each ") + subject_kind_name(table.subject) + "; it reports: ";
    std::string help;
    for (std::size_t i = 0; i < item.findings.size(); ++i) {
        const Finding* f = item.findings[i];
        if (i > 0) summary += "; ";
        summary += without_placeholder(f->message);
        help += std::string(level_name(static_cast<uint32_t>(f->level))) + ": " + without_placeholder(f->message) +
                " (seeAlso: <" + f->see_also + ">)\n";
    }
    rule.set("shortDescription", text_message(summary));
    rule.set("help", text_message(help));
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

Rules rules() {
    Rules r;
    for (const TestTable& table : test_tables()) {
        for (const TestItem& item : table.tests) {
            r.index.emplace(item.name, r.list.size());
            r.list.push(rule_json(table, item));
        }
    }
    return r;
}

// One uriBaseId per bundle, in the order the bundles first come.
struct Bundles {
    Json bases = Json::object();
    std::map<std::string, std::string> ids;

    const std::string& id(const std::string& bundle_uri) {
        auto it = ids.find(bundle_uri);
        if (it != ids.end()) return it->second;
        std::string name = "BUNDLE" + std::to_string(ids.size() + 1);
        Json base = Json::object();
        base.set("uri", bundle_uri);
        bases.set(name, std::move(base));
        return ids.emplace(bundle_uri, std::move(name)).first->second;
    }
};

// The runtime table's subject is the plugin itself.
Json logical_location(const PluginRecord& plugin, const SubjectRecord& subject) {
    const bool plugin_itself = subject.kind == SubjectKind::PLUGIN || subject.kind == SubjectKind::RUN;
    Json l = Json::object();
    l.set("name", subject_name(subject));
    l.set("fullyQualifiedName", plugin_itself ? plugin.uri : plugin.uri + " " + subject_name(subject));
    l.set("kind", subject_kind_name(plugin_itself ? SubjectKind::PLUGIN : subject.kind));
    return l;
}

Json location(const PluginRecord& plugin, const SubjectRecord& subject, Bundles& bundles) {
    Json loc = Json::object();
    if (!plugin.data_file.empty()) {
        Json artifact = Json::object();
        artifact.set("uri", plugin.data_file);
        // A data file outside its bundle keeps its absolute URI.
        if (!plugin.bundle_uri.empty() && plugin.data_file.find(':') == std::string::npos) {
            artifact.set("uriBaseId", bundles.id(plugin.bundle_uri));
        }
        Json physical = Json::object();
        physical.set("artifactLocation", std::move(artifact));
        loc.set("physicalLocation", std::move(physical));
    }
    Json logical = Json::array();
    logical.push(logical_location(plugin, subject));
    loc.set("logicalLocations", std::move(logical));
    return loc;
}

Json result_json(const PluginRecord& plugin, const SubjectRecord& subject, const OutcomeRecord& outcome,
                 const Rules& rules, Bundles& bundles) {
    Json r = Json::object();
    r.set("ruleId", outcome.test);
    if (auto it = rules.index.find(outcome.test); it != rules.index.end()) r.set("ruleIndex", it->second);
    r.set("level", sarif_level(outcome.level));
    r.set("message", text_message(outcome.message));
    Json locations = Json::array();
    locations.push(location(plugin, subject, bundles));
    r.set("locations", std::move(locations));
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
    inv.set("executionSuccessful", true);
    inv.set("exitCode", run.exit_status);
    inv.set("toolExecutionNotifications", std::move(notifications));
    return inv;
}

}  // namespace

std::string render_sarif(const RunRecord& run) {
    const Rules rule_set = rules();
    Bundles bundles;
    Json results = Json::array();
    for (const PluginRecord& plugin : run.plugins) {
        for (const SubjectRecord& subject : plugin.subjects) {
            for (const OutcomeRecord& outcome : subject.outcomes) {
                if (!outcome.shown || outcome.status == Status::PASS) continue;
                results.push(result_json(plugin, subject, outcome, rule_set, bundles));
            }
        }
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
    if (bundles.bases.size() > 0) sarif_run.set("originalUriBaseIds", std::move(bundles.bases));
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
