// The port table: how each port of the plugin is declared, and whether its
// default, minimum and maximum are numbers of the right kind in the right order.
#include "checks/port.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/event/event.h>
#include <lv2/morph/morph.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/units/units.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "checks/subjects.h"

namespace vetter {

namespace {

// Ports of the plugin whose symbol equals that of another port. Ports are
// grouped by symbol text first, so that only ports sharing a text are
// compared as nodes.
std::unordered_set<const LilvPort*> find_shared_symbols(const LilvPlugin* plugin) {
    using Entry = std::pair<const LilvPort*, const LilvNode*>;
    // The keys are views of text that belongs to the symbol nodes, so nothing is copied; the map
    // must not outlive those nodes, which holds as it stays local to this function.
    std::unordered_map<std::string_view, std::vector<Entry>> by_text;
    const uint32_t n_ports = lilv_plugin_get_num_ports(plugin);
    for (uint32_t i = 0; i < n_ports; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        if (port == nullptr) continue;
        const LilvNode* symbol = lilv_port_get_symbol(plugin, port);
        const char* text = symbol != nullptr ? lilv_node_as_string(symbol) : nullptr;
        // A port without symbol text is filed under the empty key rather than dropped, and its
        // null symbol node goes into the entry with it.
        by_text[text != nullptr ? text : ""].emplace_back(port, symbol);
    }
    std::unordered_set<const LilvPort*> shared;
    for (const auto& [text, entries] : by_text) {
        // A text found on one port cannot clash, so a plugin whose symbols all differ needs no
        // node comparison at all.
        if (entries.size() < 2) continue;
        for (const Entry& a : entries) {
            for (const Entry& b : entries) {
                // Equal text is not enough, since two nodes may differ in kind, such as a literal
                // and a URI. The pair is met from both sides: if ports 2 and 5 are both "gain", a
                // = 2 matches b = 5 and later a = 5 matches b = 2, so inserting only a still
                // collects both.
                if (a.first != b.first && lilv_node_equals(a.second, b.second)) {
                    shared.insert(a.first);
                    break;
                }
            }
        }
    }
    return shared;
}

// Reads no other field of the subject than its plugin and port, so gather_port can call it while
// the rest is still being filled in. The same goes for has_property and port_value.
bool is_a(const PortSubject& s, VocabId port_class) {
    return lilv_port_is_a(s.plugin.plugin, s.port, s.node(port_class));
}

bool has_property(const PortSubject& s, VocabId property) {
    return lilv_port_has_property(s.plugin.plugin, s.port, s.node(property));
}

// lilv_port_get makes a new node that the caller must free, hence the owning pointer. It is null
// when the port lacks the property, and holds just one value when there are several.
NodePtr port_value(const PortSubject& s, VocabId property) {
    return NodePtr(lilv_port_get(s.plugin.plugin, s.port, s.node(property)));
}

// lilv may hand back a null collection instead of one without members; both count as empty here.
bool empty(const LilvNodes* nodes) { return nodes == nullptr || lilv_nodes_size(nodes) == 0; }

// The first of a port's values that is not among the declared ones gives the
// finding, naming it when it is a URI. Nothing declared means nothing to judge.
Verdict first_undeclared(const LilvNodes* declared, const LilvNodes* values, const Finding& finding) {
    if (empty(declared) || empty(values)) return nullptr;
    LILV_FOREACH (nodes, it, values) {
        const LilvNode* value = lilv_nodes_get(values, it);
        // Membership is decided by node equality, not by address, so values read from the port
        // match nodes found by a separate query.
        if (lilv_nodes_contains(declared, value)) continue;
        return {&finding, detail_from_node(value)};
    }
    return nullptr;
}

// A missing value, or one that is neither number nor boolean, leaves the field at the initial
// value given by PortSubject, and check_port_range then compares that. Large integers lose
// precision on the way: 16777217 is stored as 16777216.
void store_number(float& field, const LilvNode* value) {
    if (value == nullptr) return;
    if (lilv_node_is_int(value)) {
        field = static_cast<float>(lilv_node_as_int(value));
    } else if (lilv_node_is_float(value)) {
        field = lilv_node_as_float(value);
    } else if (lilv_node_is_bool(value)) {
        field = lilv_node_as_bool(value) ? 1.0F : 0.0F;
    }
}

}  // namespace

// Collects what the port checks need to know beyond the single port. The classes and properties
// come from whatever the world has loaded by now, so the defining bundles must be loaded before
// this call; with an empty set first_undeclared reports nothing.
PortFacts gather_port_facts(const World& world, const LilvPlugin* plugin) {
    PortFacts facts;
    LilvWorld* w = world.get();
    // The null subject is the wildcard: the result is the set of subjects that are declared a
    // subclass of lv2:Port, in whichever loaded bundle.
    facts.port_classes.reset(lilv_world_find_nodes(w, nullptr, world.node(RDFS__subClassOf), world.node(LV2__Port)));
    facts.port_properties.reset(
        lilv_world_find_nodes(w, nullptr, world.node(RDF__type), world.node(LV2__PortProperty)));
    facts.shared_symbols = find_shared_symbols(plugin);
    // True for a required as well as for an optional feature, so check_port_atom_port accepts
    // either.
    facts.has_urid_map = lilv_plugin_has_feature(plugin, world.node(URID__map));
    return facts;
}

// The numbers are read for control and CV inputs only; toggled ports have
// no bounds to read.
PortSubject gather_port(const PluginSubject& plugin, const LilvPort* port) {
    // Fields not named here keep their initial values, and the early returns below leave more of
    // them that way. A check that reads such a field must first test the same flags as the return
    // that skipped it.
    PortSubject s{plugin, port};
    // These two flags are set in this order because control_input is derived from control_like; an
    // audio input therefore has both false.
    s.control_like = is_a(s, LV2__ControlPort) || is_a(s, LV2__CVPort);
    s.control_input = s.control_like && is_a(s, LV2__InputPort);
    s.integer = has_property(s, LV2__integer);
    s.toggled = has_property(s, LV2__toggled);
    if (!s.control_like) return s;
    // Read before outputs leave, because check_port_range looks at control and CV outputs too.
    s.sample_rate = has_property(s, LV2__sampleRate);
    if (!s.control_input) return s;
    // Read before toggled ports leave, because their default is still checked, as a boolean. The
    // node is kept next to the number: literal_kind needs to see how the value was written,
    // check_port_range only how large it is.
    s.default_value = port_value(s, LV2__default);
    store_number(s.default_number, s.default_value.get());
    if (s.toggled) return s;
    s.minimum_value = port_value(s, LV2__minimum);
    store_number(s.minimum_number, s.minimum_value.get());
    s.maximum_value = port_value(s, LV2__maximum);
    store_number(s.maximum_number, s.maximum_value.get());
    return s;
}

// A URI passes without a query, whether or not anything describes it. Only for other nodes is the
// world asked, so a blank node has to carry the units:Unit type itself.
bool names_unit(const World& world, const LilvNode* unit) {
    return lilv_node_is_uri(unit) || lilv_world_ask(world.get(), unit, world.node(RDF__type), world.node(UNITS__Unit));
}

namespace {

// A finding with %s in its text is returned together with a detail, as first_undeclared and
// judge_number do; one without is returned as a bare pointer.
constexpr Finding PORT_CLASS_INVALID = {LEVEL_FAIL, 0, "lv2:Port class <%s> not valid", LV2_CORE__Port,
                                        "This port class likely is not defined anywhere."};

// Lists what check_port_class can return. A check that gains a finding needs it added to its list
// as well, since PORT_TESTS pairs the two.
constexpr const Finding* PORT_CLASS_FINDINGS[] = {&PORT_CLASS_INVALID};

// Only classes declared directly as subclasses of lv2:Port count.
Verdict check_port_class(const PortSubject& s) {
    // The classes belong to the port and must not be freed, so they are passed on without an
    // owning pointer, unlike the properties in check_port_properties.
    return first_undeclared(s.plugin.ports.port_classes.get(), lilv_port_get_classes(s.plugin.plugin, s.port),
                            PORT_CLASS_INVALID);
}

constexpr Finding PORT_PROPERTY_INVALID = {LEVEL_FAIL, 0, "lv2:portProperty <%s> not valid", LV2_CORE__portProperty,
                                           "This property likely is not defined anywhere."};

constexpr const Finding* PORT_PROPERTIES_FINDINGS[] = {&PORT_PROPERTY_INVALID};

Verdict check_port_properties(const PortSubject& s) {
    // lilv builds this collection anew for the caller, so it needs an owner that outlives the
    // search below; the detail is taken before it is freed.
    const NodesPtr properties(lilv_port_get_properties(s.plugin.plugin, s.port));
    return first_undeclared(s.plugin.ports.port_properties.get(), properties.get(), PORT_PROPERTY_INVALID);
}

// The default, minimum and maximum checks share these findings, and the detail tells which
// property is meant. A literal of another kind is a note; a missing value, or a number that cannot
// stand for the kind wanted, is a warning.
constexpr Finding NUMBER_NOT_FOUND = {LEVEL_WARN, 0, "number not found for <%s>", LV2_CORE__Port, nullptr};
constexpr Finding NUMBER_NOT_BOOL = {LEVEL_NOTE, 0, "number not a bool <%s>", LV2_CORE__Port, nullptr};
constexpr Finding NUMBER_NO_BOOLEAN_VALUE = {LEVEL_WARN, 0, "number has no boolean value <%s>", LV2_CORE__Port,
                                             nullptr};
constexpr Finding NUMBER_NOT_INTEGER = {LEVEL_NOTE, 0, "number not an integer for <%s>", LV2_CORE__Port, nullptr};
constexpr Finding NUMBER_NOT_FLOAT = {LEVEL_NOTE, 0, "number not a float for <%s>", LV2_CORE__Port, nullptr};
constexpr Finding NUMBER_NO_WHOLE_VALUE = {LEVEL_WARN, 0, "number has no whole value <%s>", LV2_CORE__Port, nullptr};

}  // namespace

// Rounding to nearest leaves a whole number as it is; NaN equals nothing.
bool has_whole_value(float x) { return x == std::nearbyint(x); }

// The value must not be null; judge_number sorts that case out first. The integer property wins
// over the toggled one: on a port with both, the literal true gives NUMBER_NOT_INTEGER and 1
// passes.
const Finding* literal_kind(const LilvNode* value, bool integer, bool toggled) {
    if (integer) {
        if (lilv_node_is_int(value)) return nullptr;
        // 3.5 would change if read as an integer and gives the warning, as does NaN. 3.0 falls
        // through to the note below, together with literals that are no numbers.
        if (lilv_node_is_float(value) && !has_whole_value(lilv_node_as_float(value))) return &NUMBER_NO_WHOLE_VALUE;
        return &NUMBER_NOT_INTEGER;
    }
    if (toggled) {
        if (lilv_node_is_int(value)) {
            const int i = lilv_node_as_int(value);
            // 0 and 1 have an obvious boolean meaning and are only noted; 2 or -1 has none and
            // gives the warning. Floats are treated alike below.
            return i == 0 || i == 1 ? &NUMBER_NOT_BOOL : &NUMBER_NO_BOOLEAN_VALUE;
        }
        if (lilv_node_is_float(value)) {
            const float x = lilv_node_as_float(value);
            return x == 0.0F || x == 1.0F ? &NUMBER_NOT_BOOL : &NUMBER_NO_BOOLEAN_VALUE;
        }
        // Reached by whatever is neither integer nor float, the boolean literal among them.
        return nullptr;
    }
    // Turtle reads 0.5 as xsd:decimal, which lilv counts as a float, so it passes; a plain 1 is an
    // xsd:integer and gets the note.
    return lilv_node_is_float(value) ? nullptr : &NUMBER_NOT_FLOAT;
}

namespace {

// A default or bound of a control or CV input: there, and written as the
// kind of literal the port's properties call for. A finding names the
// property.
Verdict judge_number(const PortSubject& s, const LilvNode* value, VocabId property, bool toggled) {
    // The kind is asked for only once the value is known to exist. The toggled flag is a
    // parameter, not s.toggled, so that the bounds can rule out the boolean findings.
    const Finding* finding = value != nullptr ? literal_kind(value, s.integer, toggled) : &NUMBER_NOT_FOUND;
    if (finding == nullptr) return nullptr;
    return {finding, std::string(vocab_uris[property])};
}

constexpr const Finding* PORT_DEFAULT_FINDINGS[] = {&NUMBER_NOT_FOUND,   &NUMBER_NOT_BOOL,  &NUMBER_NO_BOOLEAN_VALUE,
                                                    &NUMBER_NOT_INTEGER, &NUMBER_NOT_FLOAT, &NUMBER_NO_WHOLE_VALUE};

// Toggled ports are tested too, as booleans.
Verdict check_port_default(const PortSubject& s) {
    // gather_port reads no default for other ports, so without this test each of them would be
    // reported as lacking one.
    if (!s.control_input) return nullptr;
    return judge_number(s, s.default_value.get(), LV2__default, s.toggled);
}

// The boolean findings are left out because check_port_minimum passes false for toggled, and
// literal_kind then cannot return them. The same holds for the maximum.
constexpr const Finding* PORT_MINIMUM_FINDINGS[] = {&NUMBER_NOT_FOUND, &NUMBER_NOT_INTEGER, &NUMBER_NOT_FLOAT,
                                                    &NUMBER_NO_WHOLE_VALUE};

Verdict check_port_minimum(const PortSubject& s) {
    // Toggled ports are passed over along with non-inputs, as gather_port leaves their bounds
    // unread and the null would be taken for a missing minimum.
    if (!s.control_input || s.toggled) return nullptr;
    return judge_number(s, s.minimum_value.get(), LV2__minimum, false);
}

constexpr const Finding* PORT_MAXIMUM_FINDINGS[] = {&NUMBER_NOT_FOUND, &NUMBER_NOT_INTEGER, &NUMBER_NOT_FLOAT,
                                                    &NUMBER_NO_WHOLE_VALUE};

Verdict check_port_maximum(const PortSubject& s) {
    if (!s.control_input || s.toggled) return nullptr;
    return judge_number(s, s.maximum_value.get(), LV2__maximum, false);
}

constexpr Finding RANGE_INVALID = {LEVEL_FAIL, 0, "range invalid (min <= default <= max)", LV2_CORE__Port, nullptr};

constexpr const Finding* PORT_RANGE_FINDINGS[] = {&RANGE_INVALID};

// Bounds of lv2:sampleRate ports are fractions of the rate; they are judged
// at 44100 Hz. The default is compared as it is written.
Verdict check_port_range(const PortSubject& s) {
    if (!s.control_like) return nullptr;
    // For control and CV outputs these are the initial numbers of PortSubject, as for the bounds
    // of toggled ports and for values that are missing or not numeric.
    float lo = s.minimum_number;
    float hi = s.maximum_number;
    if (s.sample_rate) {
        // With a minimum of 0, a maximum of 0.5 and a default of 1000, hi becomes 22050 and the
        // port passes; unscaled, 1000 would lie far above 0.5.
        lo *= 44100.0F;
        hi *= 44100.0F;
    }
    const float dflt = s.default_number;
    // Both bounds are inclusive. The test asks for what is valid, so a NaN in any of the three
    // numbers makes a comparison false and ends in RANGE_INVALID; asking for dflt < lo or dflt >
    // hi instead would let NaN through.
    if (dflt >= lo && dflt <= hi) return nullptr;
    return &RANGE_INVALID;
}

constexpr Finding EVENT_PORT_DEPRECATED = {LEVEL_FAIL, 0, "lv2:EventPort is deprecated, use atom:AtomPort instead",
                                           LV2_EVENT__EventPort, nullptr};

constexpr const Finding* PORT_EVENT_PORT_FINDINGS[] = {&EVENT_PORT_DEPRECATED};

Verdict check_port_event_port(const PortSubject& s) {
    return is_a(s, EV__EventPort) ? &EVENT_PORT_DEPRECATED : nullptr;
}

constexpr Finding ATOM_PORT_WITHOUT_MAP = {LEVEL_FAIL, 0, "atom:AtomPort requires urid:map feature", LV2_URID__map,
                                           nullptr};

constexpr const Finding* PORT_ATOM_PORT_FINDINGS[] = {&ATOM_PORT_WITHOUT_MAP};

Verdict check_port_atom_port(const PortSubject& s) {
    if (!is_a(s, ATOM__AtomPort)) return nullptr;
    return s.plugin.ports.has_urid_map ? nullptr : &ATOM_PORT_WITHOUT_MAP;
}

constexpr Finding MORPH_PORT_NOT_FOUND = {LEVEL_FAIL, 0, "morph port not found", LV2_MORPH__MorphPort, nullptr};
constexpr Finding MORPH_TYPES_NOT_FOUND = {LEVEL_FAIL, 0, "supported types for morph port not found",
                                           LV2_MORPH__supportsType, nullptr};
constexpr Finding MORPH_TOO_FEW_TYPES = {LEVEL_FAIL, 0, "not enough supported types found", LV2_MORPH__supportsType,
                                         nullptr};
constexpr Finding MORPH_NO_DEFAULT_TYPE = {LEVEL_FAIL, 0, "default port type not found", LV2_MORPH__MorphPort, nullptr};

constexpr const Finding* PORT_MORPH_PORT_FINDINGS[] = {&MORPH_PORT_NOT_FOUND, &MORPH_TYPES_NOT_FOUND,
                                                       &MORPH_TOO_FEW_TYPES, &MORPH_NO_DEFAULT_TYPE};

// A morph port names at least two types it can become and is one of them
// until it is morphed.
Verdict check_port_morph_port(const PortSubject& s) {
    const NodesPtr types(lilv_port_get_value(s.plugin.plugin, s.port, s.node(MORPH__supportsType)));
    // A port that names no type may yield a null collection, which counts as zero.
    const unsigned n_types = types ? lilv_nodes_size(types.get()) : 0;
    const bool morph = is_a(s, MORPH__MorphPort) || is_a(s, MORPH__AutoMorphPort);
    // Supported types on a port of neither morph class are themselves a failure, so the property
    // is read before the class is tested. A port with neither is simply not a morph port and
    // passes.
    if (!morph) return n_types > 0 ? &MORPH_PORT_NOT_FOUND : nullptr;
    if (n_types == 0) return &MORPH_TYPES_NOT_FOUND;
    if (n_types == 1) return &MORPH_TOO_FEW_TYPES;
    // One of these classes is enough. The loop comes after the count tests, so a morph port with
    // one supported type and no class from this list is reported for its types first.
    for (const VocabId type : {LV2__ControlPort, LV2__AudioPort, LV2__CVPort, ATOM__AtomPort, EV__EventPort}) {
        if (is_a(s, type)) return nullptr;
    }
    return &MORPH_NO_DEFAULT_TYPE;
}

// A documenting value of a port: a note when it is missing, a failure when
// it is of the wrong kind.
const Finding* port_value_of_kind(const PortSubject& s, VocabId property, bool (*is_kind)(const LilvNode*),
                                  const Finding& missing, const Finding& wrong_kind) {
    // The two findings are taken by reference and returned by address, so callers must pass
    // objects that outlive the call, such as the constants in this namespace.
    const NodePtr value = port_value(s, property);
    if (!value) return &missing;
    return is_kind(value.get()) ? nullptr : &wrong_kind;
}

constexpr Finding COMMENT_NOT_FOUND = {LEVEL_NOTE, 0, "rdfs:comment not found", NS_RDFS "comment",
                                       "Adding a description helps the user to better undetstand this port."};
constexpr Finding COMMENT_NOT_STRING = {LEVEL_FAIL, 0, "rdfs:comment not a string", NS_RDFS "comment", nullptr};

constexpr const Finding* PORT_COMMENT_FINDINGS[] = {&COMMENT_NOT_FOUND, &COMMENT_NOT_STRING};

Verdict check_port_comment(const PortSubject& s) {
    return port_value_of_kind(s, RDFS__comment, lilv_node_is_string, COMMENT_NOT_FOUND, COMMENT_NOT_STRING);
}

constexpr Finding GROUP_NOT_FOUND = {LEVEL_NOTE, 0, "pg:group not found", LV2_PORT_GROUPS__group,
                                     "Subsumming ports into groups helps to draw more comprehensible generic UIs."};
constexpr Finding GROUP_NOT_URI = {LEVEL_FAIL, 0, "pg:group not a URI", LV2_PORT_GROUPS__group, nullptr};

constexpr const Finding* PORT_GROUP_FINDINGS[] = {&GROUP_NOT_FOUND, &GROUP_NOT_URI};

Verdict check_port_group(const PortSubject& s) {
    // Only a URI passes: a group described in place as a blank node gives GROUP_NOT_URI, whereas a
    // unit may be written that way.
    return port_value_of_kind(s, PG__group, lilv_node_is_uri, GROUP_NOT_FOUND, GROUP_NOT_URI);
}

constexpr Finding UNIT_NOT_FOUND = {LEVEL_NOTE, 0, "units:unit not found", LV2_UNITS__unit,
                                    "Adding units to controls helps the user to put things in perspective."};
constexpr Finding UNIT_NOT_URI_OR_OBJECT = {LEVEL_FAIL, 0, "units_unit not a URI or object", LV2_UNITS__unit, nullptr};

constexpr const Finding* PORT_UNITS_FINDINGS[] = {&UNIT_NOT_FOUND, &UNIT_NOT_URI_OR_OBJECT};

Verdict check_port_units(const PortSubject& s) {
    // Outputs are included, since a displayed value needs a unit as much as a setting does; audio,
    // atom and other ports are passed over.
    if (!s.control_like) return nullptr;
    const NodePtr unit = port_value(s, UNITS__unit);
    if (!unit) return &UNIT_NOT_FOUND;
    // The kind test needs the world to look up the node's type, which the plain predicate of
    // port_value_of_kind has no room for, so the steps are written out here.
    return names_unit(s.plugin.world, unit.get()) ? nullptr : &UNIT_NOT_URI_OR_OBJECT;
}

constexpr Finding SYMBOL_NOT_UNIQUE = {LEVEL_FAIL, 0, "lv2:symbol not unique", LV2_CORE__symbol,
                                       "Port symbols MUST be unique."};

constexpr const Finding* PORT_SYMBOL_FINDINGS[] = {&SYMBOL_NOT_UNIQUE};

// Both ports of a clashing pair get the finding, each in its own run.
Verdict check_port_symbol(const PortSubject& s) {
    // The set is keyed by address, so s.port has to be the pointer lilv gives for the same loaded
    // plugin that gather_port_facts went through.
    return s.plugin.ports.shared_symbols.contains(s.port) ? &SYMBOL_NOT_UNIQUE : nullptr;
}

constexpr Finding SCALE_POINT_VALUES_NOT_UNIQUE = {LEVEL_FAIL, 0, "lv2:scalePoint has not unique values",
                                                   LV2_CORE__scalePoint, "Scale point values SHOULD be unique."};
constexpr Finding SCALE_POINT_LABELS_NOT_UNIQUE = {LEVEL_WARN, 0, "lv2:scalePoint has not unique labels",
                                                   LV2_CORE__scalePoint, "Scale point labels SHOULD be unique."};

constexpr const Finding* PORT_SCALE_POINTS_FINDINGS[] = {&SCALE_POINT_VALUES_NOT_UNIQUE,
                                                         &SCALE_POINT_LABELS_NOT_UNIQUE};

// Whether one of the port's scale points has both a value and a label. lilv
// keeps only those, and asserts that it kept one from a port that names any:
// a port whose scale points all lack one would abort the process.
bool has_whole_scale_point(const PortSubject& s) {
    const NodesPtr points(lilv_port_get_value(s.plugin.plugin, s.port, s.node(LV2__scalePoint)));
    LILV_FOREACH (nodes, i, points.get()) {
        const LilvNode* point = lilv_nodes_get(points.get(), i);
        // A literal cannot be the subject of a statement, so it has no value or label to look up.
        if (!lilv_node_is_uri(point) && !lilv_node_is_blank(point)) continue;
        // The null object is the wildcard of the query. The result is a new node, freed at the end
        // of each round.
        const NodePtr value(lilv_world_get(s.plugin.world.get(), point, s.node(RDF__value), nullptr));
        const NodePtr label(lilv_world_get(s.plugin.world.get(), point, s.node(RDFS__label), nullptr));
        if (value && label) return true;
    }
    return false;
}

// The first equal pair met decides, values before labels within each pair.
// Scale points without a value or a label are not lilv's, nor compared.
Verdict check_port_scale_points(const PortSubject& s) {
    // Must come before lilv_port_get_scale_points, which is where the assertion would strike. It
    // also ends the check for ports without scale points.
    if (!has_whole_scale_point(s)) return nullptr;
    const ScalePointsPtr points(lilv_port_get_scale_points(s.plugin.plugin, s.port));
    if (!points) return nullptr;
    LILV_FOREACH (scale_points, i, points.get()) {
        const LilvScalePoint* a = lilv_scale_points_get(points.get(), i);
        LILV_FOREACH (scale_points, j, points.get()) {
            const LilvScalePoint* b = lilv_scale_points_get(points.get(), j);
            // The inner loop starts from the beginning each time, so it meets the outer point
            // itself, which would equal itself and be reported as a clash.
            if (a == b) continue;
            // Node equality includes the kind of literal, so the values 1 and 1.0 do not clash.
            // For points met in the order (0, "x"), (1, "x"), (1, "y"), the first pair differs in
            // value but shares its label, so the label warning is returned and the two values of 1
            // are not compared.
            if (lilv_node_equals(lilv_scale_point_get_value(a), lilv_scale_point_get_value(b))) {
                return &SCALE_POINT_VALUES_NOT_UNIQUE;
            }
            if (lilv_node_equals(lilv_scale_point_get_label(a), lilv_scale_point_get_label(b))) {
                return &SCALE_POINT_LABELS_NOT_UNIQUE;
            }
        }
    }
    return nullptr;
}

}  // namespace

// Pairs each check with its findings and with the statement the report is about. OBJECT fits
// checks whose detail is the offending value, PREDICATE those whose detail is the property named
// by judge_number, which is why their own property lists are empty. If a check changes what it
// puts in the detail, its row has to follow.
constexpr TestItem PORT_TESTS[] = {
    {"Port Class", check_port_class, PORT_CLASS_FINDINGS, {{NS_RDF "type"}, nullptr, About::FromDetail::OBJECT}},
    {"Port Properties",
     check_port_properties,
     PORT_PROPERTIES_FINDINGS,
     {{LV2_CORE__portProperty}, nullptr, About::FromDetail::OBJECT}},
    {"Port Default", check_port_default, PORT_DEFAULT_FINDINGS, {{}, nullptr, About::FromDetail::PREDICATE}},
    {"Port Minimum", check_port_minimum, PORT_MINIMUM_FINDINGS, {{}, nullptr, About::FromDetail::PREDICATE}},
    {"Port Maximum", check_port_maximum, PORT_MAXIMUM_FINDINGS, {{}, nullptr, About::FromDetail::PREDICATE}},
    {"Port Range", check_port_range, PORT_RANGE_FINDINGS, {{LV2_CORE__default}}},
    {"Port Event Port", check_port_event_port, PORT_EVENT_PORT_FINDINGS, {{NS_RDF "type"}, LV2_EVENT__EventPort}},
    {"Port Atom Port", check_port_atom_port, PORT_ATOM_PORT_FINDINGS, {{NS_RDF "type"}, LV2_ATOM__AtomPort}},
    {"Port Morph Port", check_port_morph_port, PORT_MORPH_PORT_FINDINGS, {{LV2_MORPH__supportsType}}},
    {"Port Comment", check_port_comment, PORT_COMMENT_FINDINGS, {{NS_RDFS "comment"}}},
    {"Port Group", check_port_group, PORT_GROUP_FINDINGS, {{LV2_PORT_GROUPS__group}}},
    {"Port Units", check_port_units, PORT_UNITS_FINDINGS, {{LV2_UNITS__unit}}},
    {"Port Symbol", check_port_symbol, PORT_SYMBOL_FINDINGS, {{LV2_CORE__symbol}}},
    {"Port Scale Points", check_port_scale_points, PORT_SCALE_POINTS_FINDINGS, {{LV2_CORE__scalePoint}}},
};
static_assert(all_take<PortSubject>(PORT_TESTS));

// The span only views PORT_TESTS, which lives as long as the program, so it can be handed around
// freely.
const std::span<const TestItem> port_tests = PORT_TESTS;

}  // namespace vetter
