// The parameter table: how each patch parameter the plugin lists as writable
// or readable is described in the world.
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/units/units.h>

#include <cstring>
#include <vector>

#include "checks/port.h"
#include "checks/subjects.h"
#include "lilv_ptr.h"

namespace vetter {

namespace {

NodePtr parameter_value(const ParameterSubject& s, const LilvNode* subject, VocabId property) {
    return NodePtr(lilv_world_get(s.plugin.world.get(), subject, s.plugin.node(property), nullptr));
}

// A text counts as empty when lilv gives none or it has length zero.
bool empty_text(const char* text) { return text == nullptr || text[0] == '\0'; }

// The three ways a describing text of a parameter can be wrong.
struct TextFindings {
    const Finding& missing;
    const Finding& not_string;
    const Finding& empty;
};

const Finding* parameter_text(const ParameterSubject& s, VocabId property, const TextFindings& findings) {
    const NodePtr value = parameter_value(s, s.parameter, property);
    if (!value) return &findings.missing;
    if (!lilv_node_is_string(value.get())) return &findings.not_string;
    if (empty_text(lilv_node_as_string(value.get()))) return &findings.empty;
    return nullptr;
}

constexpr Finding LABEL_NOT_FOUND = {LEVEL_FAIL, 0, "rdfs:label not found", LV2_CORE_PREFIX "Parameter", nullptr};
constexpr Finding LABEL_NOT_STRING = {LEVEL_FAIL, 0, "rdfs:label not a string", NS_DOAP "label", nullptr};
constexpr Finding LABEL_EMPTY = {LEVEL_FAIL, 0, "rdfs:label empty", NS_DOAP "label", nullptr};

constexpr const Finding* PARAMETER_LABEL_FINDINGS[] = {&LABEL_NOT_FOUND, &LABEL_NOT_STRING, &LABEL_EMPTY};

Verdict check_parameter_label(const ParameterSubject& s) {
    return parameter_text(s, RDFS__label, {LABEL_NOT_FOUND, LABEL_NOT_STRING, LABEL_EMPTY});
}

constexpr Finding COMMENT_NOT_FOUND = {LEVEL_NOTE, 0, "rdfs:comment not found", LV2_CORE_PREFIX "Parameter",
                                       "Adding comment helps the user to understand this parameter."};
constexpr Finding COMMENT_NOT_STRING = {LEVEL_FAIL, 0, "rdfs:comment not a string", NS_DOAP "comment", nullptr};
constexpr Finding COMMENT_EMPTY = {LEVEL_FAIL, 0, "rdfs:comment empty", NS_DOAP "comment", nullptr};

constexpr const Finding* PARAMETER_COMMENT_FINDINGS[] = {&COMMENT_NOT_FOUND, &COMMENT_NOT_STRING, &COMMENT_EMPTY};

Verdict check_parameter_comment(const ParameterSubject& s) {
    return parameter_text(s, RDFS__comment, {COMMENT_NOT_FOUND, COMMENT_NOT_STRING, COMMENT_EMPTY});
}

// How a parameter's rdfs:range is judged, by the URID the store gives it.
enum class RangeKind { PLAIN, FLOAT, INTEGER, OTHER };

RangeKind range_kind(LV2_URID range) {
    switch (range) {
    case XSD__int:
    case XSD__nonNegativeInteger:
    case XSD__long:
    case XSD__float:
    case XSD__double:
    case ATOM__Bool:
    case ATOM__Chunk:
    case ATOM__Literal:
    case ATOM__Object:
    case ATOM__Path:
    case ATOM__Sequence:
    case ATOM__String:
    case ATOM__Tuple:
    case ATOM__URI:
    case ATOM__URID:
    case ATOM__Vector: return RangeKind::PLAIN;
    case ATOM__Float:
    case ATOM__Double: return RangeKind::FLOAT;
    case ATOM__Int:
    case ATOM__Long: return RangeKind::INTEGER;
    default: return RangeKind::OTHER;
    }
}

// What a bound of the wrong kind gives, and the value that stands in for it.
struct BoundFindings {
    const Finding& not_float;
    const Finding& not_integer;
    int64_t substitute;
};

// A bound as its range kind reads it.
union RangeValue {
    double f64;
    int64_t i64;
};

// Stores a bound in the member of its range kind; returns the finding for a
// literal of the wrong kind, which is replaced by the substitute.
const Finding* store_bound(RangeValue& field, const LilvNode* bound, RangeKind kind, const BoundFindings& findings) {
    if (kind == RangeKind::FLOAT) {
        if (lilv_node_is_float(bound)) {
            field.f64 = lilv_node_as_float(bound);
            return nullptr;
        }
        field.f64 = static_cast<double>(findings.substitute);
        return &findings.not_float;
    }
    if (lilv_node_is_int(bound)) {
        field.i64 = lilv_node_as_int(bound);
        return nullptr;
    }
    field.i64 = findings.substitute;
    return &findings.not_integer;
}

bool ordered(RangeValue min, RangeValue max, RangeKind kind) {
    if (kind == RangeKind::FLOAT) return max.f64 >= min.f64;
    return min.i64 <= max.i64;
}

constexpr Finding RANGE_NOT_FOUND = {LEVEL_FAIL, 0, "rdfs:range not found", LV2_CORE_PREFIX "Parameter", nullptr};
constexpr Finding RANGE_NOT_URI = {LEVEL_FAIL, 0, "rdfs:range not a URI", NS_DOAP "range", nullptr};
constexpr Finding RANGE_EMPTY = {LEVEL_FAIL, 0, "rdfs:range empty", NS_DOAP "range", nullptr};
constexpr Finding RANGE_NOT_ATOM = {LEVEL_WARN, 0, "rdfs:range not an lv2:Atom", LV2_ATOM__Atom, nullptr};
// A finding about a bound is about the bound's statement, or the range's
// when the bound is missing.
constexpr About MINIMUM{{LV2_CORE__minimum}, nullptr, {}, {NS_RDFS "range"}};
constexpr About MAXIMUM{{LV2_CORE__maximum}, nullptr, {}, {NS_RDFS "range"}};
constexpr Finding MINIMUM_NOT_FOUND = {LEVEL_WARN, 0, "lv2:minimum not found", LV2_CORE__minimum, nullptr, MINIMUM};
constexpr Finding MINIMUM_NOT_FLOAT = {LEVEL_FAIL, 0, "lv2:minimum not a float", LV2_CORE__minimum, nullptr, MINIMUM};
constexpr Finding MINIMUM_NOT_INTEGER = {LEVEL_FAIL,        0,       "lv2:minimum not an integer",
                                         LV2_CORE__minimum, nullptr, MINIMUM};
constexpr Finding MAXIMUM_NOT_FOUND = {LEVEL_WARN, 0, "lv2:maximum not found", LV2_CORE__maximum, nullptr, MAXIMUM};
constexpr Finding MAXIMUM_NOT_FLOAT = {LEVEL_FAIL, 0, "lv2:maximum not a float", LV2_CORE__maximum, nullptr, MAXIMUM};
constexpr Finding MAXIMUM_NOT_INTEGER = {LEVEL_FAIL,        0,       "lv2:maximum not an integer",
                                         LV2_CORE__maximum, nullptr, MAXIMUM};
constexpr Finding RANGE_INVALID = {LEVEL_FAIL, 0,      "range invalid (min <= max)", LV2_CORE_PREFIX "Parameter",
                                   nullptr,    MINIMUM};

// Numeric ranges want both bounds of their kind, in order. A later finding
// replaces an earlier one: the order of the bounds over the maximum, the
// maximum over the minimum.
const Finding* check_bounds(const ParameterSubject& s, RangeKind kind) {
    RangeValue min{};
    RangeValue max{};
    const Finding* result = &MINIMUM_NOT_FOUND;
    const NodePtr minimum = parameter_value(s, s.parameter, LV2__minimum);
    if (minimum) result = store_bound(min, minimum.get(), kind, {MINIMUM_NOT_FLOAT, MINIMUM_NOT_INTEGER, 0});
    const NodePtr maximum = parameter_value(s, s.parameter, LV2__maximum);
    if (!maximum) return &MAXIMUM_NOT_FOUND;
    const Finding* max_finding = store_bound(max, maximum.get(), kind, {MAXIMUM_NOT_FLOAT, MAXIMUM_NOT_INTEGER, 1});
    if (max_finding != nullptr) result = max_finding;
    if (minimum && !ordered(min, max, kind)) result = &RANGE_INVALID;
    return result;
}

constexpr const Finding* PARAMETER_RANGE_FINDINGS[] = {&RANGE_NOT_FOUND,     &RANGE_NOT_URI,     &RANGE_EMPTY,
                                                       &RANGE_NOT_ATOM,      &MINIMUM_NOT_FOUND, &MINIMUM_NOT_FLOAT,
                                                       &MINIMUM_NOT_INTEGER, &MAXIMUM_NOT_FOUND, &MAXIMUM_NOT_FLOAT,
                                                       &MAXIMUM_NOT_INTEGER, &RANGE_INVALID};

Verdict check_parameter_range(const ParameterSubject& s) {
    const NodePtr range = parameter_value(s, s.parameter, RDFS__range);
    if (!range) return &RANGE_NOT_FOUND;
    if (!lilv_node_is_uri(range.get())) return &RANGE_NOT_URI;
    const char* uri = lilv_node_as_uri(range.get());
    if (empty_text(uri)) return &RANGE_EMPTY;
    const RangeKind kind = range_kind(s.plugin.world.map_uri(uri));
    if (kind == RangeKind::PLAIN) return nullptr;
    if (kind == RangeKind::OTHER) return &RANGE_NOT_ATOM;
    return check_bounds(s, kind);
}

constexpr Finding UNIT_NOT_FOUND = {LEVEL_NOTE, 0, "units:unit not found", LV2_UNITS__unit,
                                    "Adding units to paramters helps the user to put things in perspective."};
constexpr Finding UNIT_NOT_URI_OR_OBJECT = {LEVEL_FAIL, 0, "units_unit not a URI or object", LV2_UNITS__unit, nullptr};

constexpr const Finding* PARAMETER_UNIT_FINDINGS[] = {&UNIT_NOT_FOUND, &UNIT_NOT_URI_OR_OBJECT};

Verdict check_parameter_unit(const ParameterSubject& s) {
    const NodePtr unit = parameter_value(s, s.parameter, UNITS__unit);
    if (!unit) return &UNIT_NOT_FOUND;
    return names_unit(s.plugin.world, unit.get()) ? nullptr : &UNIT_NOT_URI_OR_OBJECT;
}

constexpr Finding SCALE_POINT_VALUES_NOT_UNIQUE = {LEVEL_FAIL, 0, "lv2:scalePoint has not unique values",
                                                   LV2_CORE__scalePoint, "Scale point values SHOULD be unique."};

struct ScalePoint {
    NodePtr value;
    NodePtr label;
};

constexpr const Finding* PARAMETER_SCALE_POINTS_FINDINGS[] = {&SCALE_POINT_VALUES_NOT_UNIQUE};

// Points that share a label are one choice written twice and are not
// compared; any two with different labels must differ in value (two points
// without a value have equal values).
Verdict check_parameter_scale_points(const ParameterSubject& s) {
    const NodesPtr nodes(
        lilv_world_find_nodes(s.plugin.world.get(), s.parameter, s.plugin.node(LV2__scalePoint), nullptr));
    if (!nodes) return nullptr;
    std::vector<ScalePoint> points;
    LILV_FOREACH (nodes, it, nodes.get()) {
        const LilvNode* point = lilv_nodes_get(nodes.get(), it);
        points.push_back({parameter_value(s, point, RDF__value), parameter_value(s, point, RDFS__label)});
    }
    for (const ScalePoint& a : points) {
        for (const ScalePoint& b : points) {
            if (lilv_node_equals(a.label.get(), b.label.get())) continue;
            if (lilv_node_equals(a.value.get(), b.value.get())) return &SCALE_POINT_VALUES_NOT_UNIQUE;
        }
    }
    return nullptr;
}

}  // namespace

constexpr TestItem PARAMETER_TESTS[] = {
    {"Parameter Label", check_parameter_label, PARAMETER_LABEL_FINDINGS, {{NS_RDFS "label"}}},
    {"Parameter Comment", check_parameter_comment, PARAMETER_COMMENT_FINDINGS, {{NS_RDFS "comment"}}},
    {"Parameter Range", check_parameter_range, PARAMETER_RANGE_FINDINGS, {{NS_RDFS "range"}}},
    {"Parameter Unit", check_parameter_unit, PARAMETER_UNIT_FINDINGS, {{LV2_UNITS__unit}}},
    {"Parameter Scale Points", check_parameter_scale_points, PARAMETER_SCALE_POINTS_FINDINGS, {{LV2_CORE__scalePoint}}},
};
static_assert(all_take<ParameterSubject>(PARAMETER_TESTS));

const std::span<const TestItem> parameter_tests = PARAMETER_TESTS;

}  // namespace vetter
