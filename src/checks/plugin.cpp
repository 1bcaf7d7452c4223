// The checks of the plugin table: the world and the plugin's descriptive
// data, its features and extension data against what the world defines and
// what the instance returns, and the capabilities it announces.
#include <lv2/buf-size/buf-size.h>
#include <lv2/patch/patch.h>
#include <lv2/uri-map/uri-map.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "checks/subjects.h"
#include "lilv_ptr.h"

namespace vetter {

namespace {

// True when the plugin lists the feature as required or as optional, since lilv looks at both.
// Which of the two it is makes no difference to the checks that call this.
bool has_feature(const PluginSubject& s, VocabId feature) { return lilv_plugin_has_feature(s.plugin, s.node(feature)); }

// Asks what the plugin's Turtle declares, not what its binary returns. check_interface sets this
// answer against the pointers in s.interfaces, so the two sources must stay apart.
bool has_extension_data(const PluginSubject& s, VocabId extension) {
    return lilv_plugin_has_extension_data(s.plugin, s.node(extension));
}

// The caller owns the returned node and has to free it, which the callers here do by putting it
// straight into a NodePtr. The result is null when the plugin has no such property. The subject
// URI is borrowed from lilv and must not be freed.
LilvNode* plugin_get(const PluginSubject& s, VocabId property) {
    return lilv_world_get(s.world.get(), lilv_plugin_get_uri(s.plugin), s.node(property), nullptr);
}

// Takes a missing collection as an empty one, so callers can add up counts without testing each
// pointer. lilv hands back null for some queries without a match.
uint32_t nodes_size(const LilvNodes* nodes) { return nodes != nullptr ? lilv_nodes_size(nodes) : 0; }

// ---- Single values: found, of the right kind, not empty.

struct ValueKind {
    // Runs before text, which is meant for nodes of this kind: lilv_node_as_uri is not for use on
    // a literal.
    bool (*is)(const LilvNode*);
    // The text belongs to the node and lasts no longer than the node does.
    const char* (*text)(const LilvNode*);
};
constexpr ValueKind STRING_VALUE{lilv_node_is_string, lilv_node_as_string};
constexpr ValueKind URI_VALUE{lilv_node_is_uri, lilv_node_as_uri};

// The empty finding is null for values whose text may be empty.
struct ValueRule {
    // The pair of lilv functions that fits the expected type. Both come from one constant, so the
    // type test and the text reader cannot drift apart.
    ValueKind kind;
    // May be null as well, in which case a missing value passes. The comment rule in check_comment
    // does this because it is applied to a value already known to exist.
    const Finding* not_found;
    const Finding* wrong_type;
    const Finding* empty;
};

// Runs the tests in a fixed order and gives the first finding, or null when the value passes. A
// value that is there but of the wrong type is therefore never called empty. The node stays with
// the caller, and the result points at a Finding with static storage, so it outlives the node.
const Finding* judge_value(const LilvNode* value, const ValueRule& rule) {
    if (value == nullptr) return rule.not_found;
    if (!rule.kind.is(value)) return rule.wrong_type;
    // Rules that accept empty text stop here, once the type is known to be right. The comment,
    // description and shortdesc rules do so.
    if (rule.empty == nullptr) return nullptr;
    // No text at all counts the same as text of length zero, and the null test has to come first
    // because the next test reads the first character.
    const char* text = rule.kind.text(value);
    if (text == nullptr || *text == '\0') return rule.empty;
    return nullptr;
}

// A value that lilv picks for the plugin, judged by one rule.
struct PluginValue {
    // A lilv getter that returns a node the caller must free, such as lilv_plugin_get_name. A
    // getter that returns a borrowed node must not be put here, because check_plugin_value frees
    // the result.
    LilvNode* (*get)(const LilvPlugin*);
    ValueRule rule;
};

// Joins a lilv getter to judge_value for the name and author checks. Values that lilv has no such
// getter for, or that need a fallback of their own, go to judge_value directly.
const Finding* check_plugin_value(const PluginSubject& s, const PluginValue& source) {
    // Takes ownership, so the node is freed on return whatever the verdict. The returned finding
    // does not refer to it.
    const NodePtr value{source.get(s.plugin)};
    return judge_value(value.get(), source.rule);
}

}  // namespace

// ---- Plugin LV2_PATH

constexpr const char* borked_path_hint =
    "You likely have a borked LV2_PATH, make sure the whole LV2 spec\nis part of your LV2_PATH.";
constexpr Finding path_no_x11ui{LEVEL_FAIL, 0, "failed to find ui:X11UI's label with LV2_PATH='%s'", LV2_UI__X11UI,
                                borked_path_hint};
constexpr Finding path_no_instrument{LEVEL_FAIL, 0, "failed to find core:InstrumentPlugin's label with LV2_PATH='%s'",
                                     LV2_CORE__InstrumentPlugin, borked_path_hint};

constexpr const Finding* lv2_path_findings[] = {&path_no_x11ui, &path_no_instrument};

// Only the specification bundles label these two terms, so their labels
// tell whether those bundles are on the search path.
static Verdict check_lv2_path(const PluginSubject& s) {
    // Asks the world about the terms themselves, not about the plugin, so the answer is the same
    // for each plugin checked against the same world.
    const NodePtr x11{lilv_world_get(s.world.get(), s.node(UI__X11UI), s.node(RDFS__label), nullptr)};
    const NodePtr instrument{
        lilv_world_get(s.world.get(), s.node(LV2__InstrumentPlugin), s.node(RDFS__label), nullptr)};
    // The path is optional in the subject, so a fallback is needed before it can fill the %s in
    // either message.
    const std::string shown = s.lv2_path.value_or("");
    // With both labels missing, the X11UI finding is the one reported, as one verdict carries one
    // finding. The instrument finding thus means that the X11UI label was there.
    if (!x11) return {&path_no_x11ui, shown};
    if (!instrument) return {&path_no_instrument, shown};
    return nullptr;
}

// ---- Plugin Instantiation

constexpr Finding instantiation_failed{LEVEL_FAIL, 0, "failed to instantiate", LV2_CORE_URI,
                                       "You likely have forgotten to list all lv2:requiredFeature's."};

constexpr Finding instantiation_not_local{LEVEL_FAIL,
                                          0,
                                          "lv2:binary <%s> not a local file",
                                          LV2_CORE__binary,
                                          "The binary is a file: URI, usually relative to the bundle; "
                                          "it was never opened.",
                                          {{LV2_CORE__binary}}};

constexpr const Finding* instantiation_findings[] = {&instantiation_not_local, &instantiation_failed};

static Verdict check_instantiation(const PluginSubject& s) {
    // Has to come before the test of instantiated. A binary that was never opened cannot have been
    // instantiated either, and the general finding would then send the user looking for missing
    // required features. The detail is the binary's URI, which fills the %s.
    if (s.remote_binary) return {&instantiation_not_local, s.remote_binary};
    return s.instantiated ? nullptr : &instantiation_failed;
}

// ---- Plugin Verification

constexpr Finding verification_failed{LEVEL_FAIL, 0, "failed lilv_plugin_verify", LV2_CORE_URI, nullptr};

constexpr const Finding* verification_findings[] = {&verification_failed};

// lilv answers with a plain yes or no, so the finding cannot say what was wrong. The narrower
// checks further down the table do that for the data they cover.
static Verdict check_verification(const PluginSubject& s) {
    return lilv_plugin_verify(s.plugin) ? nullptr : &verification_failed;
}

// ---- Plugin Name

constexpr Finding name_not_found{LEVEL_FAIL, 0, "doap:name not found", LV2_CORE__Plugin, nullptr};
constexpr Finding name_not_string{LEVEL_FAIL, 0, "doap:name not a string", NS_DOAP "name", nullptr};
constexpr Finding name_empty{LEVEL_FAIL, 0, "doap:name empty", NS_DOAP "name", nullptr};

constexpr const Finding* name_findings[] = {&name_not_found, &name_not_string, &name_empty};

static Verdict check_name(const PluginSubject& s) {
    // Static and constexpr, so the rule is built at compile time. That works because the findings
    // it points to are namespace-scope constants, whose addresses are constant expressions.
    static constexpr PluginValue name{lilv_plugin_get_name,
                                      {STRING_VALUE, &name_not_found, &name_not_string, &name_empty}};
    return check_plugin_value(s, name);
}

// ---- Plugin License

constexpr Finding license_not_found{LEVEL_WARN, 0, "doap:license not found", LV2_CORE__Plugin, nullptr};
constexpr Finding license_not_uri{LEVEL_FAIL, 0, "doap:license not a URI", NS_DOAP "license", nullptr};
constexpr Finding license_empty{LEVEL_FAIL, 0, "doap:license empty", NS_DOAP "license", nullptr};

// The plugin's own licence, else its project's.
static NodePtr find_license(const PluginSubject& s) {
    // A licence on the plugin ends the search even when it is of the wrong type or empty.
    // check_license then reports that fault, and a good licence on the project does not hide it.
    NodePtr own{plugin_get(s, DOAP__license)};
    if (own) return own;
    const NodePtr project{lilv_plugin_get_project(s.plugin)};
    // A plugin without a project has nowhere else to look. The null result becomes
    // license_not_found in judge_value, as does a project without a licence.
    if (!project) return nullptr;
    return NodePtr{lilv_world_get(s.world.get(), project.get(), s.node(DOAP__license), nullptr)};
}

constexpr const Finding* license_findings[] = {&license_not_found, &license_not_uri, &license_empty};

static Verdict check_license(const PluginSubject& s) {
    static constexpr ValueRule license{URI_VALUE, &license_not_found, &license_not_uri, &license_empty};
    // The temporary NodePtr lives until the end of this full expression, so the raw pointer is
    // valid throughout judge_value. Storing the result of get() in a variable first would leave it
    // dangling.
    return judge_value(find_license(s).get(), license);
}

// ---- Plugin Author Name, Email, Homepage

// lilv takes the author from the plugin's maintainer, else its project's.
constexpr About author_about(const char* property) {
    // The first path is the plugin's own maintainer, the last the one through its project. For
    // foaf:name these are doap:maintainer then foaf:name, and failing that lv2:project,
    // doap:maintainer, foaf:name. This keeps the place a finding points to in step with where the
    // value is looked up.
    return {{NS_DOAP "maintainer", property}, nullptr, {}, {LV2_CORE__project, NS_DOAP "maintainer", property}};
}

constexpr const char* author_hint =
    "You likely have not defined an lv2:project with a valid doap:maintainer or your plugin is not a "
    "subclass of doap:Project.";

// An absent author detail is a warning, while one that is present but malformed is a failure. The
// email and homepage findings keep the same split.
constexpr Finding author_name_not_found{LEVEL_WARN, 0, "foaf:name not found", LV2_CORE__project, author_hint};
constexpr Finding author_name_not_string{LEVEL_FAIL, 0, "foaf:name not a string", NS_FOAF "name", author_hint};
constexpr Finding author_name_empty{LEVEL_FAIL, 0, "foaf:name empty", NS_FOAF "name", author_hint};

constexpr const Finding* author_name_findings[] = {&author_name_not_found, &author_name_not_string, &author_name_empty};

// The maintainer lookup, with its fallback to the project, happens inside lilv, so a null here
// means that neither place gave a name.
static Verdict check_author_name(const PluginSubject& s) {
    static constexpr PluginValue author_name{
        lilv_plugin_get_author_name,
        {STRING_VALUE, &author_name_not_found, &author_name_not_string, &author_name_empty}};
    return check_plugin_value(s, author_name);
}

constexpr Finding author_email_not_found{LEVEL_WARN, 0, "foaf:mbox not found", LV2_CORE__project, author_hint};
constexpr Finding author_email_not_uri{LEVEL_FAIL, 0, "foaf:mbox not a URI", NS_FOAF "mbox", author_hint};
constexpr Finding author_email_empty{LEVEL_FAIL, 0, "foaf:mbox empty", NS_FOAF "mbox", author_hint};

constexpr const Finding* author_email_findings[] = {&author_email_not_found, &author_email_not_uri,
                                                    &author_email_empty};

// The mailbox has to be a URI node. An address written as a quoted string is a literal and gives
// author_email_not_uri, however well formed the text is.
static Verdict check_author_email(const PluginSubject& s) {
    static constexpr PluginValue author_email{
        lilv_plugin_get_author_email, {URI_VALUE, &author_email_not_found, &author_email_not_uri, &author_email_empty}};
    return check_plugin_value(s, author_email);
}

constexpr Finding author_homepage_not_found{LEVEL_WARN, 0, "foaf:homepage not found", LV2_CORE__project, author_hint};
constexpr Finding author_homepage_not_uri{LEVEL_FAIL, 0, "foaf:homepage not a URI", NS_FOAF "homepage", author_hint};
constexpr Finding author_homepage_empty{LEVEL_FAIL, 0, "foaf:homepage empty", NS_FOAF "homepage", author_hint};

constexpr const Finding* author_homepage_findings[] = {&author_homepage_not_found, &author_homepage_not_uri,
                                                       &author_homepage_empty};

// Same rule as for the mailbox: a homepage in quotes is a literal, not a URI, and fails on its
// type before its text is looked at.
static Verdict check_author_homepage(const PluginSubject& s) {
    static constexpr PluginValue author_homepage{
        lilv_plugin_get_author_homepage,
        {URI_VALUE, &author_homepage_not_found, &author_homepage_not_uri, &author_homepage_empty}};
    return check_plugin_value(s, author_homepage);
}

// ---- Plugin Version Minor, Micro

namespace {

// What differs between the minor and the micro version. check_version holds the steps they share,
// and the rule supplies the property, the treatment of zero and the findings to give.
struct VersionRule {
    VocabId property;
    bool zero_unstable;  // a minor version 0 is a development version
    const Finding* not_found;
    const Finding* not_integer;
    const Finding* unstable;
};

// Odd versions, as bit 0 of the two's-complement value, are unstable.
const Finding* check_version(const PluginSubject& s, const VersionRule& rule) {
    // The collection is owned here, while the node taken from it below is borrowed and must not be
    // used after the collection is gone.
    const NodesPtr values{lilv_plugin_get_value(s.plugin, s.node(rule.property))};
    if (!values) return rule.not_found;
    const LilvNode* first = lilv_nodes_get_first(values.get());
    // An empty collection is handled like a null one. Where the property is written more than
    // once, the first value lilv gives is the one judged.
    if (first == nullptr) return rule.not_found;
    // Tested before the conversion, so that the number below comes from a real integer. A value
    // such as 2.0 is not an integer node to lilv and stops here.
    if (!lilv_node_is_int(first)) return rule.not_integer;
    const int32_t n = lilv_node_as_int(first);
    // For the minor version, 0 and 3 are unstable and 2 passes; for the micro version, 0 passes
    // too, as zero_unstable is false. The cast makes the bit test well defined for negative
    // numbers: -1 becomes 0xFFFFFFFF, whose bit 0 is set, and -2 becomes 0xFFFFFFFE, whose bit 0
    // is clear.
    if ((rule.zero_unstable && n == 0) || (static_cast<uint32_t>(n) & 1U) != 0) return rule.unstable;
    return nullptr;
}

}  // namespace

constexpr Finding minor_not_found{LEVEL_FAIL, 0, "lv2:minorVersion not found", LV2_CORE__minorVersion, nullptr};
constexpr Finding minor_not_integer{LEVEL_FAIL, 0, "lv2:minorVersion not an integer", LV2_CORE__minorVersion, nullptr};
constexpr Finding minor_unstable{LEVEL_NOTE, 0, "lv2:minorVersion denotes an unstable version", LV2_CORE__minorVersion,
                                 nullptr};

constexpr const Finding* version_minor_findings[] = {&minor_not_found, &minor_not_integer, &minor_unstable};

static Verdict check_version_minor(const PluginSubject& s) {
    // Zero counts as unstable here, so a plugin at 0.2 gets the note for its minor version
    // although 0 is even.
    static constexpr VersionRule minor{LV2__minorVersion, true, &minor_not_found, &minor_not_integer, &minor_unstable};
    return check_version(s, minor);
}

constexpr Finding micro_not_found{LEVEL_FAIL, 0, "lv2:microVersion not found", LV2_CORE__microVersion, nullptr};
constexpr Finding micro_not_integer{LEVEL_FAIL, 0, "lv2:microVersion not an integer", LV2_CORE__microVersion, nullptr};
constexpr Finding micro_unstable{LEVEL_NOTE, 0, "lv2:microVersion denotes an unstable version", LV2_CORE__microVersion,
                                 nullptr};

constexpr const Finding* version_micro_findings[] = {&micro_not_found, &micro_not_integer, &micro_unstable};

static Verdict check_version_micro(const PluginSubject& s) {
    // Zero is accepted here, so for a plugin at 2.0 neither the minor nor the micro check has
    // anything to report.
    static constexpr VersionRule micro{LV2__microVersion, false, &micro_not_found, &micro_not_integer, &micro_unstable};
    return check_version(s, micro);
}

// ---- Plugin Project

constexpr Finding project_not_found{LEVEL_NOTE, 0, "lv2:project not found", LV2_CORE__project, nullptr};
constexpr Finding project_name_not_found{LEVEL_WARN, 0, "lv2:project doap:name not found", LV2_CORE__project, nullptr};
constexpr Finding project_name_not_string{LEVEL_FAIL, 0, "lv2:project doap:name not a string", NS_DOAP "name", nullptr};
constexpr Finding project_name_empty{LEVEL_FAIL, 0, "lv2:project doap:name empty", NS_DOAP "name", nullptr};

constexpr const Finding* project_findings[] = {&project_not_found, &project_name_not_found, &project_name_not_string,
                                               &project_name_empty};

// Works in two steps: the plugin must have a project, and the project must have a usable name.
// Without a project the check ends with a note, and the name, whose absence is a warning, is not
// asked for.
static Verdict check_project(const PluginSubject& s) {
    static constexpr ValueRule project_name{STRING_VALUE, &project_name_not_found, &project_name_not_string,
                                            &project_name_empty};
    const NodePtr project{lilv_plugin_get_project(s.plugin)};
    if (!project) return &project_not_found;
    // The project node is the subject of this query, so it has to stay alive until the call
    // returns. The name is a separate node with its own owner.
    const NodePtr name{lilv_world_get(s.world.get(), project.get(), s.node(DOAP__name), nullptr)};
    return judge_value(name.get(), project_name);
}

// ---- Plugin Class

namespace {

// A view of text held by the class's own URI node, valid as long as the world keeps the class. A
// null URI becomes an empty view, because building a string_view from a null pointer is undefined.
std::string_view class_uri(const LilvPluginClass* cls) {
    const char* uri = lilv_node_as_uri(lilv_plugin_class_get_uri(cls));
    return uri != nullptr ? uri : "";
}

// Whether the class is below the root, depth first and stopping at the first
// hit. Any bundle on the search path can make the class tree a graph with
// cycles, through lv2:Plugin itself among others, so every class is entered
// once, and the walk keeps its own stack rather than the thread's.
bool found_below(const LilvPluginClass* root, const LilvNode* target) {
    // Starts with the root, so a cycle that leads back to it does not open its children a second
    // time. The views stay good while the child collections come and go, since the classes belong
    // to the world.
    std::set<std::string_view> visited{class_uri(root)};
    // Holds the collections still to be walked, each owned by its entry, so that an early return
    // frees whatever is left.
    std::vector<PluginClassesPtr> pending;
    pending.emplace_back(lilv_plugin_class_get_children(root));
    while (!pending.empty()) {
        // Moved out before pop_back, which destroys the slot. The collection must stay alive
        // through the loop below, and that loop may also grow the vector and so move its elements.
        const PluginClassesPtr children = std::move(pending.back());
        pending.pop_back();
        if (!children) continue;
        LILV_FOREACH (plugin_classes, i, children.get()) {
            const LilvPluginClass* child = lilv_plugin_classes_get(children.get(), i);
            // Compared before the visited test, so a hit is found as soon as the class shows up
            // among the children of some class that was entered.
            if (lilv_node_equals(lilv_plugin_class_get_uri(child), target)) return true;
            // insert reports whether the URI is new. Only then are the children fetched, so the
            // number of collections opened is bounded by the number of distinct classes, and the
            // walk ends even on a graph with cycles.
            if (visited.insert(class_uri(child)).second) pending.emplace_back(lilv_plugin_class_get_children(child));
        }
    }
    return false;
}

// The classes from the class up through its parents and back to it, when
// its parents lead back to it: "<a> rdfs:subClassOf <b> rdfs:subClassOf <a>".
// A cycle further up, which the class only leads into, is not its own.
std::optional<std::string> class_cycle(const LilvPluginClasses* classes, const LilvPluginClass* cls) {
    // Kept to recognise the way back to the start. Like the views in visited, it refers to text
    // owned by the class, not to a copy.
    const std::string_view start = class_uri(cls);
    std::set<std::string_view> visited{start};
    std::string chain(1, '<');
    chain += start;
    chain.push_back('>');
    // Follows the one parent that lilv keeps for each class, so the way up is a single chain. It
    // ends at a class without a parent, at a parent that is not in the collection, or at a class
    // seen before.
    for (const LilvPluginClass* at = cls;;) {
        const LilvNode* parent = lilv_plugin_class_get_parent_uri(at);
        if (parent == nullptr) return std::nullopt;
        at = lilv_plugin_classes_get_by_uri(classes, parent);
        if (at == nullptr) return std::nullopt;
        // Added before the test for the start, so that the finished text closes the circle by
        // naming the first class again. A class that is its own parent gives "<a> rdfs:subClassOf
        // <a>".
        chain += " rdfs:subClassOf <" + std::string(class_uri(at)) + ">";
        // Must come before the visited test. The start is already in visited, so the other order
        // would take its return for a foreign cycle and give nothing.
        if (class_uri(at) == start) return chain;
        // Stops on a cycle that does not contain the start. With c below a, and a and b below each
        // other, the walk goes c, a, b, a: the second a is not new, and without this test the loop
        // would run for ever, as c never comes back.
        if (!visited.insert(class_uri(at)).second) return std::nullopt;
    }
}

}  // namespace

constexpr Finding class_not_found{LEVEL_FAIL, 0, "type not found", LV2_CORE__Plugin, nullptr};
constexpr Finding class_is_root{LEVEL_WARN, 0, "type is just lv2:Plugin", LV2_CORE__Plugin,
                                "If you give the plugin a proper class, hosts can better sort them."};
constexpr Finding class_on_cycle{LEVEL_FAIL, 0, "type is on a class cycle: %s", LV2_CORE__Plugin,
                                 "A class cannot be a subclass of itself: break the rdfs:subClassOf cycle."};
constexpr Finding class_not_valid{LEVEL_FAIL, 0, "type <%s> not valid", LV2_CORE__Plugin, nullptr};

constexpr const Finding* class_findings[] = {&class_not_found, &class_is_root, &class_on_cycle, &class_not_valid};

// Goes from the most specific fault to the most general: no class, the root class itself, a class
// on a cycle, and last a class that the root does not lead to. The class, its URI and the root are
// borrowed from lilv and are not freed here.
static Verdict check_class(const PluginSubject& s) {
    const LilvPluginClass* cls = lilv_plugin_get_class(s.plugin);
    if (cls == nullptr) return &class_not_found;
    const LilvPluginClass* root = lilv_world_get_plugin_class(s.world.get());
    const LilvNode* uri = lilv_plugin_class_get_uri(cls);
    // Must precede found_below, which does not test the root and would let a plain lv2:Plugin fall
    // through to class_not_valid.
    if (lilv_node_equals(lilv_plugin_class_get_uri(root), uri)) return &class_is_root;
    // Comes before the search from the root because two classes that are each other's parent hang
    // from nothing else. found_below would miss them, and the user would get class_not_valid
    // without the reason. The text of the cycle becomes the detail.
    if (std::optional<std::string> cycle = class_cycle(lilv_world_get_plugin_classes(s.world.get()), cls)) {
        return {&class_on_cycle, std::move(cycle)};
    }
    if (found_below(root, uri)) return nullptr;
    return {&class_not_valid, detail_from_node(uri)};
}

// ---- Plugin Features

constexpr Finding feature_not_valid{LEVEL_FAIL, 0, "lv2:[optional|required]Feature <%s> not valid", LV2_CORE__Feature,
                                    "Make sure that the lv2:Feature is defined somewhere."};

constexpr const Finding* features_findings[] = {&feature_not_valid};

static Verdict check_features(const PluginSubject& s) {
    // A null subject is a wildcard, so this collects each term in the world typed as lv2:Feature,
    // whichever bundle says so. With no such term there is nothing to compare against and the
    // check gives no finding.
    const NodesPtr defined{lilv_world_find_nodes(s.world.get(), nullptr, s.node(RDF__type), s.node(LV2__Feature))};
    if (!defined) return nullptr;
    // Required and optional features together, which is why the message names both. A plugin that
    // lists none has nothing to judge.
    const NodesPtr listed{lilv_plugin_get_supported_features(s.plugin)};
    if (!listed) return nullptr;
    LILV_FOREACH (nodes, i, listed.get()) {
        const LilvNode* feature = lilv_nodes_get(listed.get(), i);
        if (lilv_nodes_contains(defined.get(), feature)) continue;
        // Ends at the first unknown feature. With several unknown ones, the next shows up once
        // this one is dealt with.
        return {&feature_not_valid, detail_from_node(feature)};
    }
    return nullptr;
}

// ---- Plugin Extension Data

constexpr const char* extension_data_hint =
    "You likely do not properly check the URI in your plugin's 'extension_data' callback or don't have the "
    "latter at all.";
constexpr Finding probe_not_null{LEVEL_FAIL, 0, "extension data for <%s> not NULL", LV2_CORE__ExtensionData,
                                 extension_data_hint};
constexpr Finding extension_not_valid{LEVEL_FAIL, 0, "lv2:extensionData <%s> not valid", LV2_CORE__ExtensionData,
                                      "Make sure that the lv2:extensionData is defined somewhere."};
constexpr Finding extension_not_returned{LEVEL_FAIL, 0, "extension data for <%s> not returned", LV2_CORE__ExtensionData,
                                         extension_data_hint};

constexpr const Finding* extension_data_findings[] = {&probe_not_null, &extension_not_valid, &extension_not_returned};

// The first finding about a declared extension replaces the probe's. The
// host asked for each declared extension before the table ran, up to the
// first that decides this check.
static Verdict check_extension_data(const PluginSubject& s) {
    // Filled in beforehand, so this check reads answers and does not call into the plugin. Asking
    // here for an extension that the host left out would need the instance.
    const ExtensionAnswers& answers = s.extensions;
    // The declared extensions are judged when there are definitions to judge them by. Otherwise
    // the loop is skipped and the probe alone decides.
    if (answers.any_defined) {
        for (const DeclaredExtension& extension : answers.extensions) {
            // For each extension the definition is tested before the answer, so one that is both
            // undefined and unanswered is reported as not valid. Across extensions the order of
            // the list decides: a first that is defined but not returned wins over a second that
            // is undefined.
            if (!extension.defined) return {&extension_not_valid, detail_from_node(extension.node)};
            if (!extension.returned) return {&extension_not_returned, detail_from_node(extension.node)};
        }
    }
    // The probe is a URI that the plugin is expected to answer with NULL. An answer suggests a
    // callback that does not look at the URI it is given, which also makes its answers for
    // declared extensions mean little.
    if (answers.probe_answered) return {&probe_not_null, std::string(PROBE_URI)};
    return nullptr;
}

// ---- Interfaces: Plugin Worker, Options Iface, State, Inline Display

namespace {

// One term the plugin has to list in its Turtle for an interface, with the finding to give when
// the interface is returned but the term is not listed.
struct Declaration {
    bool feature;  // a feature, else extension data
    VocabId term;
    const Finding* missing;
};

// One function pointer of a returned struct, reduced to whether it is set. This lets
// check_interface work without knowing the type of the struct.
struct Member {
    bool present;
    const Finding* missing;
};

// Picks the lookup by kind, because lilv keeps features and extension data under different
// properties and a term looked up as the wrong kind would not be found.
bool declared(const PluginSubject& s, const Declaration& d) {
    return d.feature ? has_feature(s, d.term) : has_extension_data(s, d.term);
}

// An interface is owed when the plugin declares any part of its extension
// (or uses it otherwise); one that is returned must be complete and fully
// declared, member findings first.
const Finding* check_interface(const PluginSubject& s, const void* iface, bool used, const Finding* not_returned,
                               std::initializer_list<Member> members, std::initializer_list<Declaration> declarations) {
    // The pointer is just compared with null here, which is why it can be a void pointer. With no
    // interface, the declarations serve as evidence that one was promised, and a plugin that
    // neither declares nor uses the extension passes.
    if (iface == nullptr) {
        // The parameter is a copy, so collecting the evidence in it does not reach the caller.
        // Once it is true, the remaining lookups are skipped.
        for (const Declaration& d : declarations) used = used || declared(s, d);
        return used ? not_returned : nullptr;
    }
    // The order of the list is the order of precedence: the first absent member decides, and the
    // declarations are not looked at until the members are all present.
    for (const Member& m : members) {
        if (!m.present) return m.missing;
    }
    for (const Declaration& d : declarations) {
        if (!declared(s, d)) return d.missing;
    }
    return nullptr;
}

constexpr const char* no_struct_hint = "The plugin returns no struct in 'extension_data' callback.";

}  // namespace

constexpr Finding work_not_returned{LEVEL_FAIL, 0, "work:interface not returned by 'extention_data'",
                                    LV2_WORKER__interface, no_struct_hint};
constexpr Finding work_no_work{LEVEL_FAIL, 0, "work:interface has no 'work' function", LV2_WORKER__interface, nullptr};
constexpr Finding work_no_response{LEVEL_FAIL, 0, "work:interface has no 'work_response' function",
                                   LV2_WORKER__interface, nullptr};
// A note rather than a failure, because the worker extension lets a plugin leave end_run null,
// unlike work and work_response.
constexpr Finding work_no_end_run{LEVEL_NOTE, 0, "work:interface has no 'end_run' function", LV2_WORKER__interface,
                                  nullptr};
constexpr Finding work_no_schedule{LEVEL_FAIL, 0, "work:schedule not defined", LV2_WORKER__schedule,
                                   "The plugin exposes the worker extension, but does not list this lv2:Feature."};
constexpr Finding work_no_interface{
    LEVEL_FAIL, 0, "work:interface not defined", LV2_WORKER__interface,
    "The plugin exposes the worker extension, but does not list this lv2:ExtensionData."};

constexpr const Finding* worker_findings[] = {&work_not_returned, &work_no_work,     &work_no_response,
                                              &work_no_end_run,   &work_no_schedule, &work_no_interface};

// Declaring either work:schedule or work:interface is enough to owe the struct. Once the struct is
// returned, both have to be declared. A plugin that lists the feature but returns nothing gets
// work_not_returned.
static Verdict check_worker(const PluginSubject& s) {
    const LV2_Worker_Interface* w = s.interfaces.worker;
    // The member list is built before check_interface runs, even when no interface was returned.
    // Each entry therefore tests w itself before reading through it; without that, a plugin
    // without a worker would crash the check.
    return check_interface(s, w, false, &work_not_returned,
                           {{w != nullptr && w->work != nullptr, &work_no_work},
                            {w != nullptr && w->work_response != nullptr, &work_no_response},
                            {w != nullptr && w->end_run != nullptr, &work_no_end_run}},
                           {{true, WORK__schedule, &work_no_schedule}, {false, WORK__interface, &work_no_interface}});
}

constexpr Finding opts_not_returned{LEVEL_FAIL, 0, "opts:interface not returned by 'extention_data'",
                                    LV2_OPTIONS__interface, no_struct_hint};
constexpr Finding opts_no_get{LEVEL_FAIL, 0, "opts:interface has no 'get' function", LV2_OPTIONS__interface, nullptr};
constexpr Finding opts_no_set{LEVEL_FAIL, 0, "opts:interface has no 'set' function", LV2_OPTIONS__interface, nullptr};
constexpr Finding opts_no_interface{LEVEL_FAIL, 0, "opts:interface not defined", LV2_OPTIONS__interface,
                                    "The plugin exposes the options extension, but does not list this lv2:Feature."};

constexpr const Finding* options_iface_findings[] = {&opts_not_returned, &opts_no_get, &opts_no_set,
                                                     &opts_no_interface};

// Judges the struct and its declaration as extension data. The opts:options feature is no part of
// this and is left to check_options_feature, so a plugin that lists the feature alone passes here.
static Verdict check_options_iface(const PluginSubject& s) {
    const LV2_Options_Interface* o = s.interfaces.options;
    // As in check_worker, each member test guards against a null struct, because the list is
    // evaluated before the call.
    return check_interface(
        s, o, false, &opts_not_returned,
        {{o != nullptr && o->get != nullptr, &opts_no_get}, {o != nullptr && o->set != nullptr, &opts_no_set}},
        {{false, OPTS__interface, &opts_no_interface}});
}

// ---- Plugin Options Feature

constexpr Finding options_not_listed{
    LEVEL_WARN, 0, "opts:{required,supported} options not defined", LV2_OPTIONS__supportedOption,
    "The plugin exposes the options extension, but does not list any required and/or supported options."};
constexpr Finding options_feature_missing{
    LEVEL_FAIL,
    0,
    "opts:options not defined",
    LV2_OPTIONS__options,
    "The plugin exposes the options extension, but does not list this lv2:Feature.",
    {{LV2_OPTIONS__supportedOption}, nullptr, {}, {LV2_OPTIONS__requiredOption}}};
// Kept in the catalogue, but the decision below never reaches it.
[[maybe_unused]] constexpr Finding options_required{
    LEVEL_WARN, 0, "opts:required options defined", LV2_OPTIONS__requiredOption,
    "Not all hosts may provide required options, thus make them optional."};

constexpr const Finding* options_feature_findings[] = {&options_not_listed, &options_feature_missing};

// The options feature and the options a plugin lists come together.
static Verdict check_options_feature(const PluginSubject& s) {
    // Required and supported options are counted together, so either kind satisfies the feature.
    // The feature with no option is a warning; one required option without the feature is a
    // failure; both or neither pass.
    const bool feature = has_feature(s, OPTS__options);
    const NodesPtr required{lilv_plugin_get_value(s.plugin, s.node(OPTS__requiredOption))};
    const NodesPtr supported{lilv_plugin_get_value(s.plugin, s.node(OPTS__supportedOption))};
    // Either query may give null, which nodes_size counts as 0.
    const uint32_t n = nodes_size(required.get()) + nodes_size(supported.get());
    if (feature && n == 0) return &options_not_listed;
    if (!feature && n > 0) return &options_feature_missing;
    return nullptr;
}

// ---- Plugin URI-Map

constexpr Finding uri_map_deprecated{LEVEL_FAIL, 0, "uri-map is deprecated, use urid:map instead", LV2_URI_MAP_URI,
                                     nullptr};

constexpr const Finding* uri_map_findings[] = {&uri_map_deprecated};

// Listing the feature is itself the fault, whether as required or as optional, so there is nothing
// further to look at.
static Verdict check_uri_map(const PluginSubject& s) { return has_feature(s, URI_MAP) ? &uri_map_deprecated : nullptr; }

// ---- Plugin State

constexpr Finding state_not_returned{LEVEL_FAIL, 0, "state:interface not returned by 'extension_data'",
                                     LV2_STATE__interface, nullptr};
constexpr Finding state_no_save{LEVEL_FAIL, 0, "state:interface has no 'save' function", LV2_STATE__interface, nullptr};
constexpr Finding state_no_restore{LEVEL_FAIL, 0, "state:interface has no 'restore' function", LV2_STATE__interface,
                                   nullptr};
constexpr Finding state_no_interface{
    LEVEL_FAIL, 0, "state:interface not defined", LV2_STATE__interface,
    "The plugin makes use of the state extension, but does not list this extension data."};
// The statement at fault is absent here, so the finding points at the loadDefaultState feature
// that calls for it. The next finding does the reverse and points at the state:state statement.
constexpr Finding state_no_state{LEVEL_WARN,
                                 0,
                                 "state:state not defined",
                                 LV2_STATE__state,
                                 "The plugin makes use of the state extension, but does not list a default state.",
                                 {{}, LV2_STATE__loadDefaultState}};
constexpr Finding state_no_load{LEVEL_FAIL,
                                0,
                                "state:loadDefaultState not defined",
                                LV2_STATE__loadDefaultState,
                                "The plugin has a default state, but does not list to load it in its features.",
                                {{LV2_STATE__state}}};

constexpr const Finding* state_findings[] = {&state_not_returned, &state_no_save,  &state_no_restore,
                                             &state_no_interface, &state_no_state, &state_no_load};

// A default state and the feature that loads it come together.
static Verdict check_state(const PluginSubject& s) {
    const bool load = has_feature(s, STATE__loadDefaultState);
    const bool thread_safe = has_feature(s, STATE__threadSafeRestore);
    // A null object is a wildcard: this asks whether the plugin has a state:state statement at all
    // and does not look at what the state holds.
    const bool state = lilv_world_ask(s.world.get(), lilv_plugin_get_uri(s.plugin), s.node(STATE__state), nullptr);
    const LV2_State_Interface* iface = s.interfaces.state;
    // The features and the default state are passed as use rather than as declarations. Each of
    // them means that the interface is owed, but a plugin that returns the interface does not have
    // to list them. The interface itself is the one declaration it must make.
    const Finding* finding = check_interface(s, iface, load || thread_safe || state, &state_not_returned,
                                             {{iface != nullptr && iface->save != nullptr, &state_no_save},
                                              {iface != nullptr && iface->restore != nullptr, &state_no_restore}},
                                             {{false, STATE__interface, &state_no_interface}});
    // Without an interface the finding is final, even when it is null: null then means that the
    // extension is not used, so load and state are both false and there is no pair to compare.
    if (finding != nullptr || iface == nullptr) return finding;
    // Reached with a complete and declared interface. A plugin that has both the feature and a
    // default state passes, and so does one with neither, which just saves and restores.
    if (load && !state) return &state_no_state;
    if (!load && state) return &state_no_load;
    return nullptr;
}

// ---- Plugin Comment

constexpr Finding comment_not_found{LEVEL_NOTE, 0, "rdfs:comment or doap:description not found", LV2_CORE__Plugin,
                                    nullptr};
constexpr Finding description_not_string{LEVEL_FAIL, 0, "doap:description not a string", NS_DOAP "description",
                                         nullptr};
constexpr Finding comment_not_string{LEVEL_FAIL, 0, "rdfs:comment not a string", NS_RDFS "comment", nullptr};

constexpr const Finding* comment_findings[] = {&comment_not_found, &description_not_string, &comment_not_string};

// A comment takes precedence over a description.
static Verdict check_comment(const PluginSubject& s) {
    // not_found is null because this rule is applied to a comment that exists. The absence of both
    // texts is reported through the description rule, whose not_found names the two properties.
    static constexpr ValueRule comment{STRING_VALUE, nullptr, &comment_not_string, nullptr};
    static constexpr ValueRule description{STRING_VALUE, &comment_not_found, &description_not_string, nullptr};
    const NodePtr cm{plugin_get(s, RDFS__comment)};
    const NodePtr ds{plugin_get(s, DOAP__description)};
    // A comment of the wrong type is reported even when the description is good, because the
    // description is not judged once there is a comment. An empty comment passes, as the rule has
    // no empty finding.
    if (cm) return judge_value(cm.get(), comment);
    return judge_value(ds.get(), description);
}

// ---- Plugin Shortdesc

constexpr Finding shortdesc_not_found{LEVEL_NOTE, 0, "doap:shortdesc not found", NS_DOAP "shortdesc", nullptr};
constexpr Finding shortdesc_not_string{LEVEL_FAIL, 0, "doap:shortdesc not a string", NS_DOAP "shortdesc", nullptr};

constexpr const Finding* shortdesc_findings[] = {&shortdesc_not_found, &shortdesc_not_string};

// A missing short description is a note and one that is not a string a failure. The rule ends in
// null, so a string of length zero passes.
static Verdict check_shortdesc(const PluginSubject& s) {
    static constexpr ValueRule shortdesc{STRING_VALUE, &shortdesc_not_found, &shortdesc_not_string, nullptr};
    const NodePtr value{plugin_get(s, DOAP__shortdesc)};
    return judge_value(value.get(), shortdesc);
}

// ---- Plugin Inline Display

constexpr Finding idisp_not_returned{LEVEL_FAIL, 0, "idisp:interface not returned by 'extention_data'",
                                     NS_IDISP "interface", nullptr};
constexpr Finding idisp_no_render{LEVEL_FAIL, 0, "idisp:interface has no 'render' function", NS_IDISP "interface",
                                  nullptr};
constexpr Finding idisp_no_queue_draw{
    LEVEL_FAIL, 0, "idisp:queue_draw not defined", NS_IDISP "queue_draw",
    "The plugin makes use of the inline display extension, but does not list this feature."};
constexpr Finding idisp_no_interface{
    LEVEL_FAIL, 0, "idisp:interface not defined", NS_IDISP "interface",
    "The plugin makes use of the inline display extension, but does not list this extension data."};

constexpr const Finding* inline_display_findings[] = {&idisp_not_returned, &idisp_no_render, &idisp_no_queue_draw,
                                                      &idisp_no_interface};

// Follows the worker's pattern, with a feature and extension data that both have to be declared
// once the struct is returned. Declaring either one without returning the struct gives
// idisp_not_returned.
static Verdict check_inline_display(const PluginSubject& s) {
    const LV2_Inline_Display_Interface* d = s.interfaces.inline_display;
    // render is read through d after a null test in the same expression, since the list is built
    // whether or not there is a struct.
    return check_interface(
        s, d, false, &idisp_not_returned, {{d != nullptr && d->render != nullptr, &idisp_no_render}},
        {{true, IDISP__queue_draw, &idisp_no_queue_draw}, {false, IDISP__interface, &idisp_no_interface}});
}

// ---- Capabilities: Hard RT Capable, In Place Broken, Is Live, Fixed Block,
// PowerOf2 Block

namespace {

// The finding comes when the feature is present, or when it is absent.
const Finding* check_capability(const PluginSubject& s, VocabId feature, bool finding_when_present,
                                const Finding* finding) {
    // With finding_when_present false, a plugin that has the feature compares true with false and
    // passes, and one that lacks it gets the finding. With true it is the other way round. The
    // flag thus says which state is worth reporting.
    return has_feature(s, feature) == finding_when_present ? finding : nullptr;
}

}  // namespace

constexpr Finding not_hard_rt{LEVEL_WARN, 0, "not advertized as real-time safe", LV2_CORE__hardRTCapable,
                              "If this plugin is meant to be used in a real-time context, you should list this "
                              "feature."};

constexpr const Finding* hard_rt_findings[] = {&not_hard_rt};

static Verdict check_hard_rt(const PluginSubject& s) {
    // Absence is what counts here: a plugin that does not claim to be real-time capable gets the
    // warning. Nothing is measured, so listing the feature is enough to pass.
    return check_capability(s, LV2__hardRTCapable, false, &not_hard_rt);
}

constexpr Finding in_place_broken{LEVEL_WARN, 0, "cannot process audio/CV in-place", LV2_CORE__inPlaceBroken,
                                  "Some hosts only support plugins that are capable of in-place processing."};

constexpr const Finding* in_place_broken_findings[] = {&in_place_broken};

static Verdict check_in_place_broken(const PluginSubject& s) {
    // Listing this feature admits a limitation, so its presence gives the warning, the reverse of
    // the real-time check.
    return check_capability(s, LV2__inPlaceBroken, true, &in_place_broken);
}

constexpr Finding not_live{LEVEL_NOTE, 0, "not meant for live usage", LV2_CORE__isLive,
                           "If this plugin is meant to be used in a live context, you should list this feature."};

constexpr const Finding* is_live_findings[] = {&not_live};

// Absence again, but as a note, since a plugin may well not be meant for live use.
static Verdict check_is_live(const PluginSubject& s) { return check_capability(s, LV2__isLive, false, &not_live); }

constexpr Finding fixed_block{LEVEL_WARN, 0, "requiring a fixed block length is highly discouraged",
                              LV2_BUF_SIZE__fixedBlockLength,
                              "Some hosts do not support fixed block lengths, try to avoid this."};

constexpr const Finding* fixed_block_findings[] = {&fixed_block};

// lilv's lookup covers optional features too, so a plugin that lists the fixed block length as
// optional also gets this warning.
static Verdict check_fixed_block(const PluginSubject& s) {
    return check_capability(s, BUFSZ__fixedBlockLength, true, &fixed_block);
}

constexpr Finding power_of_2_block{LEVEL_WARN, 0, "requiring a power of 2 block length is highly discouraged",
                                   LV2_BUF_SIZE__powerOf2BlockLength,
                                   "Some hosts do not support power of 2 block lengths, tr to avoid this."};

constexpr const Finding* power_of_2_block_findings[] = {&power_of_2_block};

static Verdict check_power_of_2_block(const PluginSubject& s) {
    return check_capability(s, BUFSZ__powerOf2BlockLength, true, &power_of_2_block);
}

// ---- Plugin Patch

constexpr Finding patch_no_parameters{
    LEVEL_NOTE, 0, "no patch:writable/readable parameters found", LV2_PATCH__writable,
    "The plugin lists ports assigned to route patch messages, but has no writable or readlable parameters "
    "listed."};
constexpr Finding patch_no_input{LEVEL_FAIL, 0, "no patch:Message support on any input", LV2_PATCH__Message,
                                 "The plugin lists parameters, but has no input port assigned to patch messages."};
constexpr Finding patch_no_output{LEVEL_FAIL, 0, "no patch:Message support on any output", LV2_PATCH__Message,
                                  "The plugin lists parameters, but has no output port assigned to patch messages."};

constexpr const Finding* patch_findings[] = {&patch_no_parameters, &patch_no_input, &patch_no_output};

// Parameters need atom ports that carry patch messages both ways, and such
// ports need parameters.
static Verdict check_patch(const PluginSubject& s) {
    // Writable and readable parameters count alike. A plugin with readable parameters alone is
    // therefore asked for an input as well as an output.
    const uint32_t parameters = nodes_size(s.writables.get()) + nodes_size(s.readables.get());
    uint32_t inputs = 0;
    uint32_t outputs = 0;
    // The indices run from 0 to one less than this count, which relies on ports being numbered
    // without gaps. With a count of 0 the loop does not run, and a plugin with parameters then
    // ends at patch_no_input.
    const uint32_t n_ports = loaded_ports(s);
    for (uint32_t i = 0; i < n_ports; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(s.plugin, i);
        // A port has to be an atom port and also support patch:Message. An atom port for other
        // events, such as MIDI alone, takes no part in the counts.
        if (!lilv_port_is_a(s.plugin, port, s.node(ATOM__AtomPort)) ||
            !lilv_port_supports_event(s.plugin, port, s.node(PATCH__Message))) {
            continue;
        }
        if (lilv_port_is_a(s.plugin, port, s.node(LV2__InputPort))) {
            ++inputs;
        } else if (lilv_port_is_a(s.plugin, port, s.node(LV2__OutputPort))) {
            ++outputs;
        }
    }
    // Nothing of the patch extension is in use, so there is nothing to match up. From here on at
    // least one of the three counts is above zero.
    if (parameters + inputs + outputs == 0) return nullptr;
    // Some port carries patch messages but there is no parameter, which is a note. The two tests
    // that follow can then assume parameters: with 2 parameters, 1 input and 0 outputs, the input
    // test passes and the result is patch_no_output.
    if (parameters == 0) return &patch_no_parameters;
    if (inputs == 0) return &patch_no_input;
    if (outputs == 0) return &patch_no_output;
    return nullptr;
}

// Each row ties a title to its check, to the findings that check can return and, where given, to
// the statement a finding is about. A finding newly returned by a check belongs in its list too.
// FromDetail::OBJECT goes with checks whose detail can be the URI of the term at fault.
constexpr TestItem PLUGIN_TESTS[] = {
    {"Plugin LV2_PATH", check_lv2_path, lv2_path_findings},
    {"Plugin Instantiation", check_instantiation, instantiation_findings},
    {"Plugin Verification", check_verification, verification_findings},
    {"Plugin Name", check_name, name_findings, {{NS_DOAP "name"}}},
    {"Plugin License",
     check_license,
     license_findings,
     {{NS_DOAP "license"}, nullptr, {}, {LV2_CORE__project, NS_DOAP "license"}}},
    {"Plugin Author Name", check_author_name, author_name_findings, author_about(NS_FOAF "name")},
    {"Plugin Author Email", check_author_email, author_email_findings, author_about(NS_FOAF "mbox")},
    {"Plugin Author Homepage", check_author_homepage, author_homepage_findings, author_about(NS_FOAF "homepage")},
    {"Plugin Version Minor", check_version_minor, version_minor_findings, {{LV2_CORE__minorVersion}}},
    {"Plugin Version Micro", check_version_micro, version_micro_findings, {{LV2_CORE__microVersion}}},
    {"Plugin Project", check_project, project_findings, {{LV2_CORE__project, NS_DOAP "name"}}},
    {"Plugin Class", check_class, class_findings, {{NS_RDF "type"}, nullptr, About::FromDetail::OBJECT}},
    {"Plugin Features", check_features, features_findings, {{}, nullptr, About::FromDetail::OBJECT}},
    {"Plugin Extension Data",
     check_extension_data,
     extension_data_findings,
     {{LV2_CORE__extensionData}, nullptr, About::FromDetail::OBJECT}},
    {"Plugin Worker", check_worker, worker_findings, {{}, LV2_WORKER__interface}},
    {"Plugin Options Iface", check_options_iface, options_iface_findings, {{}, LV2_OPTIONS__interface}},
    {"Plugin Options Feature", check_options_feature, options_feature_findings, {{}, LV2_OPTIONS__options}},
    {"Plugin URI-Map", check_uri_map, uri_map_findings, {{}, LV2_URI_MAP_URI}},
    {"Plugin State", check_state, state_findings, {{}, LV2_STATE__interface}},
    {"Plugin Comment", check_comment, comment_findings, {{NS_RDFS "comment"}, nullptr, {}, {NS_DOAP "description"}}},
    {"Plugin Shortdesc", check_shortdesc, shortdesc_findings, {{NS_DOAP "shortdesc"}}},
    {"Plugin Inline Display", check_inline_display, inline_display_findings, {{}, NS_IDISP "interface"}},
    {"Plugin Hard RT Capable", check_hard_rt, hard_rt_findings},
    {"Plugin In Place Broken", check_in_place_broken, in_place_broken_findings, {{}, LV2_CORE__inPlaceBroken}},
    {"Plugin Is Live", check_is_live, is_live_findings},
    {"Plugin Fixed Block", check_fixed_block, fixed_block_findings, {{}, LV2_BUF_SIZE__fixedBlockLength}},
    {"Plugin PowerOf2 Block",
     check_power_of_2_block,
     power_of_2_block_findings,
     {{}, LV2_BUF_SIZE__powerOf2BlockLength}},
    {"Plugin Patch", check_patch, patch_findings, {{LV2_PATCH__writable}, nullptr, {}, {LV2_PATCH__readable}}},
};
static_assert(all_take<PluginSubject>(PLUGIN_TESTS));

// A span holds a pointer and a length, not the rows, so the table behind it needs static storage,
// which it has at namespace scope.
const std::span<const TestItem> plugin_tests = PLUGIN_TESTS;

}  // namespace vetter
