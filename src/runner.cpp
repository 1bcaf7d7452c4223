#include "runner.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "bundle_args.h"
#include "checks/runtime.h"
#include "checks/subjects.h"
#include "host.h"
#include "lilv_ptr.h"
#include "turtle_file.h"
#include "turtle_index.h"

namespace vetter {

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
    const char* at = std::strstr(finding.message, "%s");
    if (at == nullptr) return std::nullopt;
    std::string out(finding.message, at);
    out += *detail;
    out += at + 2;
    return out;
}

// The lv2:documentation of a term, as written.
std::optional<std::string> term_documentation(const World& world, const char* uri) {
    const NodePtr subject(lilv_new_uri(world.get(), uri));
    if (!subject) return std::nullopt;
    const NodePtr doc(lilv_world_get(world.get(), subject.get(), world.node(LV2__documentation), nullptr));
    if (!doc || !lilv_node_is_string(doc.get())) return std::nullopt;
    const char* text = lilv_node_as_string(doc.get());
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

std::string without_markup(std::string text) {
    strip_markup(text.data());
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::optional<std::string> documentation(const World* world, const Finding& finding) {
    if (finding.hint != nullptr) return std::string(finding.hint);
    if (world == nullptr) return std::nullopt;
    return term_documentation(*world, finding.see_also);
}

// The status of a finding that is not excused, by its level; whether the
// text shows it is the caller's question.
Status status_of_level(uint32_t level) {
    if (level == LEVEL_NOTE) return Status::NOTE;
    if (level == LEVEL_WARN) return Status::WARN;
    return Status::FAIL;
}

}  // namespace

OutcomeRecord outcome_record(const Options& options, const World* world, const TestItem& item, const Verdict& verdict,
                             const Excuse& excuse, bool reported) {
    OutcomeRecord record;
    record.test = item.name;
    const Finding* finding = verdict.finding;
    if (finding == nullptr) {
        record.shown = reported && (options.show_mask & LEVEL_PASS) != 0;
        return record;
    }
    record.level = effective_level(options.pack, finding);
    record.message = format_message(*finding, verdict.detail).value_or(finding->message);
    record.see_also = finding->see_also;
    if (finding->hint != nullptr) record.hint = finding->hint;
    if (excuse.whitelisted || excuse.override_line != nullptr) {
        record.status = Status::SKIP;
        record.shown = reported;
        if (excuse.override_line != nullptr && !excuse.whitelisted) {
            record.override_index = static_cast<int>(excuse.override_line - options.overrides.data());
            const Override& o = *excuse.override_line;
            record.justification = !o.reason.empty() ? o.reason : "excused in " + o.file + ":" + std::to_string(o.line);
        }
    } else {
        const uint32_t shown_level = record.level & options.show_mask;
        const bool known = shown_level == LEVEL_NOTE || shown_level == LEVEL_WARN || shown_level == LEVEL_FAIL;
        record.status = status_of_level(known ? shown_level : record.level);
        record.shown = reported && known;
        record.fails = reported && (record.level & options.error_mask) != 0;
    }
    if (record.shown && options.debug) {
        if (std::optional<std::string> doc = documentation(world, *finding))
            record.documentation = without_markup(std::move(*doc));
    }
    return record;
}

std::map<std::string, std::string, std::less<>> see_also_documentation(const World& world) {
    std::map<std::string, std::string, std::less<>> docs;
    for (const TestTable& table : test_tables()) {
        for (const TestItem& item : table.tests) {
            for (const Finding* finding : item.findings) {
                if (docs.contains(finding->see_also)) continue;
                if (std::optional<std::string> doc = term_documentation(world, finding->see_also))
                    docs.emplace(finding->see_also, without_markup(std::move(*doc)));
            }
        }
    }
    return docs;
}

namespace {

// What an override's subject pattern is matched against.
const std::string& override_subject(const SubjectRecord& record) {
    return record.kind == SubjectKind::PORT ? record.symbol : record.uri;
}

}  // namespace

namespace {

// A word as a POSIX shell reads it back: as it is when it holds nothing the
// shell acts on, else in single quotes.
std::string shell_word(std::string_view word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("_./:=,@%+-", c) != nullptr;
    });
    if (plain) return std::string(word);
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string reproduce_command(const Options& options, std::string_view uri, const RunPlace& place,
                              std::span<const std::string> bundles) {
    std::string line = "vetter --run";
    for (const std::string& dir : options.include_dirs) line += " -I " + shell_word(dir);
    for (const std::string& dir : bundles) {
        const auto& given = options.include_dirs;
        if (std::find(given.begin(), given.end(), dir) == given.end()) line += " -I " + shell_word(dir);
    }
    if (place.rate > 0.0) line += " --run-rates=" + std::to_string(static_cast<long>(place.rate));
    if (place.length > 0) line += " --run-blocks=" + std::to_string(place.length);
    line += " --seed=" + std::to_string(place.seed);
    if (!place.phase.empty()) line += " --run-phase=" + shell_word(place.phase);
    // A URI that begins with '-' would be read as an option.
    if (uri.starts_with('-')) line += " --";
    line += " " + shell_word(uri);
    return line;
}

template <class Subject>
void run_table(const Options& options, const World* world, std::span<const TestItem> table, const Subject& subject,
               const char* whitelist_uri, const char* plugin_uri, SubjectRecord& record,
               const TurtleSubjectNode& turtle) {
    struct Outcome {
        Verdict verdict;
        Excuse excuse;
    };
    std::vector<Outcome> outcomes;
    outcomes.reserve(table.size());
    bool shown = false;
    for (const TestItem& item : table) {
        Outcome& o = outcomes.emplace_back(Outcome{run_check(item, subject), {}});
        if (o.verdict.finding != nullptr) {
            o.excuse.whitelisted = whitelist_match(options.whitelist, whitelist_uri, item.name);
            o.excuse.override_line = find_override(options.overrides, plugin_uri, item.name, override_subject(record));
        }
        if ((effective_level(options.pack, o.verdict.finding) & options.show_mask) != 0) shown = true;
    }
    record.checked = true;
    record.reported = (options.show_mask & LEVEL_PASS) != 0 || shown;
    record.outcomes.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Verdict& verdict = outcomes[i].verdict;
        OutcomeRecord& outcome = record.outcomes.emplace_back(
            outcome_record(options, world, table[i], verdict, outcomes[i].excuse, record.reported));
        if (verdict.finding != nullptr) {
            outcome.location = locate(turtle, about_of(table[i], *verdict.finding), verdict.detail);
            outcome.run = verdict.run;
            if (verdict.run && outcome.shown && options.debug)
                outcome.reproduce = reproduce_command(
                    options, plugin_uri, *verdict.run,
                    world != nullptr ? world->named().describing(plugin_uri) : std::vector<std::string>{});
        }
        if (outcome.fails) record.pass = false;
    }
}

template void run_table(const Options&, const World*, std::span<const TestItem>, const PluginSubject&, const char*,
                        const char*, SubjectRecord&, const TurtleSubjectNode&);
template void run_table(const Options&, const World*, std::span<const TestItem>, const PortSubject&, const char*,
                        const char*, SubjectRecord&, const TurtleSubjectNode&);
template void run_table(const Options&, const World*, std::span<const TestItem>, const ParameterSubject&, const char*,
                        const char*, SubjectRecord&, const TurtleSubjectNode&);
template void run_table(const Options&, const World*, std::span<const TestItem>, const UiSubject&, const char*,
                        const char*, SubjectRecord&, const TurtleSubjectNode&);
template void run_table(const Options&, const World*, std::span<const TestItem>, const RunSubject&, const char*,
                        const char*, SubjectRecord&, const TurtleSubjectNode&);

namespace {

// Prefers the data file that describes the plugin to the manifest that
// only names it.
std::string plugin_data_file(const LilvPlugin* plugin, const std::string& bundle) {
    const LilvNodes* uris = lilv_plugin_get_data_uris(plugin);
    std::string chosen;
    LILV_FOREACH (nodes, it, uris) {
        const char* uri = lilv_node_as_uri(lilv_nodes_get(uris, it));
        if (uri == nullptr) continue;
        const bool manifest = std::string_view(uri) == bundle + "manifest.ttl";
        if (chosen.empty() || !manifest) chosen = uri;
        if (!manifest) break;
    }
    if (!bundle.empty() && chosen.starts_with(bundle)) chosen.erase(0, bundle.size());
    return chosen;
}

// lilv orders a collection by where its nodes happen to sit in memory, so
// its own order would change with what ran before. Parameters are checked,
// and reported, in the order of their URIs instead, which is the same on every
// run and whether or not the plugin is checked in a child process.
std::vector<const LilvNode*> in_uri_order(const LilvNodes* list) {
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

// One plugin URI's way through the tables; every table's record goes to the
// sink as soon as it is made.
class PluginRun {
public:
    PluginRun(const Options& options, const World& world, RecordSink& sink, PluginRecord& record)
        : options_(options), world_(world), sink_(sink), record_(record) {}

    // Runs a table and hands its record over; returns its pass flag.
    template <class Subject>
    bool table(std::span<const TestItem> tests, const Subject& subject, const char* whitelist_uri, SubjectRecord record,
               std::string node) {
        run_table(options_, &world_, tests, subject, whitelist_uri, record_.uri.c_str(), record,
                  {&turtle_, std::move(node)});
        return add(std::move(record));
    }

    bool add(SubjectRecord record) {
        const bool pass = record.pass;
        record_.subjects.push_back(std::move(record));
        sink_.subject(record_, record_.subjects.back());
        return pass;
    }

    bool check(const LilvPlugin* plugin, const char* uri);

private:
    void turtle_errors(SubjectRecord& record);
    bool refused_data(const char* uri);
    void described_port_faults(SubjectRecord& record, const std::vector<PortProblem>& problems);
    template <class Subject>
    void entry(SubjectRecord& record, std::span<const TestItem> tests, const Subject& subject,
               const TurtlePosition& at);
    bool runtime(PluginHost& host, const PluginSubject& subject);
    bool ports(const PluginSubject& subject);
    bool parameters(const PluginSubject& subject, const LilvNodes* list, bool writable);
    bool uis(PluginHost& host, const PluginSubject& subject);

    const Options& options_;
    const World& world_;
    RecordSink& sink_;
    PluginRecord& record_;
    TurtleIndex turtle_;
};

// The plugin's URI as lilv has it, which is how its Turtle names it.
std::string plugin_uri(const PluginSubject& subject) {
    const char* uri = lilv_node_as_uri(lilv_plugin_get_uri(subject.plugin));
    return uri != nullptr ? uri : "";
}

SubjectRecord subject_record(SubjectKind kind, const char* uri) {
    SubjectRecord record;
    record.kind = kind;
    record.uri = uri != nullptr ? uri : "";
    return record;
}

// Nothing runs for a plugin that did not instantiate or that crashed.
bool PluginRun::runtime(PluginHost& host, const PluginSubject& subject) {
    if (!host.instantiated() || host.crashed()) return true;
    RunObservations seen;
    const double cost = host.run(options_.run_plan, seen);
    SubjectRecord record = subject_record(SubjectKind::RUN, subject.uri);
    // Measured, never judged: it varies from run to run.
    if (options_.debug && cost >= 0.0) record.run_cost_ns = cost;
    return table(runtime_tests_played(), RunSubject{subject, seen}, subject.uri, std::move(record),
                 plugin_uri(subject));
}

bool PluginRun::ports(const PluginSubject& subject) {
    bool pass = true;
    const uint32_t n_ports = loaded_ports(subject);
    const std::vector<std::string_view> nodes = port_nodes(turtle_, plugin_uri(subject), n_ports);
    for (uint32_t i = 0; i < n_ports; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(subject.plugin, i);
        if (port == nullptr) {
            pass = false;
            continue;
        }
        SubjectRecord record;
        record.kind = SubjectKind::PORT;
        record.index = lilv_port_get_index(subject.plugin, port);
        record.symbol = lilv_node_as_string(lilv_port_get_symbol(subject.plugin, port));
        std::string node(record.index < nodes.size() ? nodes[record.index] : std::string_view());
        if (!table(port_tests, gather_port(subject, port), subject.uri, std::move(record), std::move(node))) {
            pass = false;
        }
    }
    return pass;
}

bool PluginRun::parameters(const PluginSubject& subject, const LilvNodes* list, bool writable) {
    if (list == nullptr) return true;
    bool pass = true;
    for (const LilvNode* param : in_uri_order(list)) {
        if (param == nullptr) {
            pass = false;
            continue;
        }
        SubjectRecord record = subject_record(SubjectKind::PARAMETER, lilv_node_as_uri(param));
        record.writable = writable;
        std::string node = record.uri;
        if (!table(parameter_tests, ParameterSubject{subject, param, writable}, subject.uri, std::move(record),
                   std::move(node))) {
            pass = false;
        }
    }
    return pass;
}

// A UI whose library cannot be loaded is listed unchecked, and counts as
// passed unless its code crashed: it is not the plugin's fault that this
// host cannot load it.
bool PluginRun::uis(PluginHost& host, const PluginSubject& subject) {
    const UIsPtr uis(lilv_plugin_get_uis(subject.plugin));
    if (!uis) return true;
    bool pass = true;
    LILV_FOREACH (uis, it, uis.get()) {
        const LilvUI* ui = lilv_uis_get(uis.get(), it);
        if (ui == nullptr) {
            pass = false;
            continue;
        }
        const LilvNode* ui_node = lilv_ui_get_uri(ui);
        const char* ui_uri = lilv_node_as_uri(ui_node);
        lilv_world_load_resource(world_.get(), ui_node);
        {
            UiSession session(host, ui);
            SubjectRecord record = subject_record(SubjectKind::UI, ui_uri);
            if (session.ready()) {
                UiSubject checked{subject, ui, ui_uri, session.answers()};
                // With --open-ui the UI is opened and driven first, and the UI
                // Run checks follow the UI table in its block.
                std::optional<UiRunSeen> seen;
                if (options_.open_ui && !options_.data_only) {
                    seen = session.open_and_drive();
                    checked.run = &*seen;
                }
                if (!table(options_.open_ui ? ui_tests_opened() : ui_loaded_tests, checked, ui_uri, std::move(record),
                           ui_uri != nullptr ? ui_uri : "")) {
                    pass = false;
                }
            } else if (session.faulted()) {
                if (!table(ui_binary_tests, UiSubject{subject, ui, ui_uri, session.answers()}, ui_uri,
                           std::move(record), ui_uri != nullptr ? ui_uri : "")) {
                    pass = false;
                }
            } else {
                add(std::move(record));
                if (session.crashed()) pass = false;
            }
        }
        lilv_world_unload_resource(world_.get(), ui_node);
    }
    return pass;
}

// One more entry of the plugin's block, after the plugin table's, at the
// place in the Turtle it is about.
template <class Subject>
void PluginRun::entry(SubjectRecord& record, std::span<const TestItem> tests, const Subject& subject,
                      const TurtlePosition& at) {
    SubjectRecord entry = subject_record(SubjectKind::PLUGIN, record.uri.c_str());
    run_table(options_, &world_, tests, subject, record_.uri.c_str(), record_.uri.c_str(), entry);
    for (OutcomeRecord& outcome : entry.outcomes) {
        outcome.location = turtle_.location(at);
        record.outcomes.push_back(std::move(outcome));
    }
    if (entry.reported) record.reported = true;
    if (!entry.pass) record.pass = false;
}

// Each error is an entry of its own, at the place serd names.
void PluginRun::turtle_errors(SubjectRecord& record) {
    for (const TurtleError& error : turtle_.errors())
        entry(record, turtle_tests, TurtleErrorSubject{turtle_, &error}, error.at);
}

// So is each fault in how the ports are described, at its statement.
void PluginRun::described_port_faults(SubjectRecord& record, const std::vector<PortProblem>& problems) {
    for (const PortProblem& problem : problems) {
        entry(record, described_port_tests, PortProblemSubject{&problem}, problem.at->at);
    }
}

// What lilv could not safely read is not judged: the plugin's block holds
// the Turtle errors alone, and no plugin code runs.
bool PluginRun::refused_data(const char* uri) {
    SubjectRecord record = subject_record(SubjectKind::PLUGIN, uri);
    record.checked = true;
    record.reported = (options_.show_mask & LEVEL_PASS) != 0;
    turtle_errors(record);
    return add(std::move(record));
}

bool PluginRun::check(const LilvPlugin* plugin, const char* uri) {
    // Read before any plugin code runs in this process, and before lilv
    // reads the plugin's data, which it must not where a file is refused.
    const std::string described[] = {lilv_node_as_uri(lilv_plugin_get_uri(plugin))};
    turtle_ = TurtleIndex::read_bundle(record_.bundle_uri, described, plugin_data_files(plugin));
    if (turtle_.refused()) return refused_data(uri);
    // How the Turtle describes the ports; lilv is never asked for them where
    // an index would make it fail. Ports that lilv loaded as described after
    // all (another bundle can describe what this one leaves out) are no
    // fault; lilv is only asked when there is one, which keeps its complaints
    // on standard error as they were for every other plugin.
    const DescribedPorts port_list = read_described_ports(turtle_, described[0]);
    std::vector<PortProblem> port_faults = port_problems(port_list);
    if (port_list.loadable && !port_faults.empty() && loaded_as_described(plugin, port_list)) port_faults.clear();
    PluginHost host(world_, plugin, uri, options_.data_only);
    if (!port_list.loadable) host.withhold_ports();
    host.instantiate();
    const char* path = std::getenv("LV2_PATH");
    PluginSubject subject{world_, plugin, uri};
    if (path != nullptr) subject.lv2_path = path;
    subject.instantiated = host.instantiated();
    subject.interfaces = host.interfaces();
    subject.extensions = host.ask_extensions();
    subject.crashed = host.crashed();
    subject.remote_binary = host.remote_binary();
    subject.writables.reset(lilv_plugin_get_value(plugin, world_.node(PATCH__writable)));
    subject.readables.reset(lilv_plugin_get_value(plugin, world_.node(PATCH__readable)));
    subject.ports_withheld = !port_list.loadable;
    if (port_list.loadable) subject.ports = gather_port_facts(world_, plugin);
    subject.turtle = &turtle_;

    SubjectRecord plugin_record = subject_record(SubjectKind::PLUGIN, uri);
    run_table(options_, &world_, plugin_tests, subject, uri, uri, plugin_record, {&turtle_, described[0]});
    turtle_errors(plugin_record);
    described_port_faults(plugin_record, port_faults);
    bool pass = add(std::move(plugin_record));
    if (options_.run && !runtime(host, subject)) pass = false;
    if (!ports(subject)) pass = false;
    if (!parameters(subject, subject.writables.get(), true)) pass = false;
    if (!parameters(subject, subject.readables.get(), false)) pass = false;
    if (!uis(host, subject)) pass = false;
    host.release();
    if (host.crashed()) {
        record_.state = PluginState::CRASHED;
        const CrashNote& crash = host.crash();
        record_.crash = CrashRecord{crash.subject, crash.how, crash.step, crash.run, std::nullopt};
        if (crash.run && options_.debug)
            record_.crash->reproduce = reproduce_command(options_, uri, *crash.run, world_.named().describing(uri));
    }
    return pass && !host.crashed();
}

}  // namespace

const LilvPlugin* find_plugin(const World& world, const LilvPlugins* plugins, const char* uri) {
    // lilv complains on standard error about a text that is no URI; the
    // report says what it is instead.
    if (!has_scheme(uri)) return nullptr;
    const NodePtr node{lilv_new_uri(world.get(), uri)};
    return node ? lilv_plugins_get_by_uri(plugins, node.get()) : nullptr;
}

PluginRecord check_plugin(const Options& options, const World& world, const LilvPlugins* plugins, const char* uri,
                          RecordSink& sink) {
    PluginRecord record;
    record.uri = uri;
    const LilvPlugin* plugin = find_plugin(world, plugins, uri);
    // Never check a copy the user did not name.
    if (const NamedBundles::Conflict* conflict = world.named().conflict(record.uri)) {
        plugin = nullptr;
        record.state = PluginState::CONFLICT;
        record.bundle_uri = conflict->named;
        record.other_bundle = conflict->loaded;
    }
    if (plugin != nullptr) {
        record.state = PluginState::CHECKED;
        const char* bundle = lilv_node_as_uri(lilv_plugin_get_bundle_uri(plugin));
        record.bundle_uri = bundle != nullptr ? bundle : "";
        record.data_file = plugin_data_file(plugin, record.bundle_uri);
    }
    sink.plugin_begin(record);
    if (plugin != nullptr) record.pass = PluginRun(options, world, sink, record).check(plugin, uri);
    record.complete = true;
    sink.plugin_end(record);
    return record;
}

}  // namespace vetter
