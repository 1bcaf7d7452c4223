// The UI table: the nine UI checks judge a UI's declarations against what
// its descriptor returned.
#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>

#include <span>
#include <string>
#include <string_view>

#include "checks/subjects.h"
#include "lilv_ptr.h"

namespace vetter {

namespace {

// Whether the world holds (UI, predicate, object); a null object matches any.
bool ui_has(const UiSubject& s, VocabId predicate, const LilvNode* object) {
    // The subject is the UI's own URI, so a statement made about the plugin rather than about this
    // UI does not count. Nothing is read from the binary here; the answer comes from the data
    // already loaded into the world.
    return lilv_world_ask(s.plugin.world.get(), lilv_ui_get_uri(s.ui), s.node(predicate), object);
}

// Tells only what the data declares. What the descriptor really returned is kept apart in
// s.answers, and the interface checks below compare the two.
bool ui_lists_extension(const UiSubject& s, VocabId extension) {
    return ui_has(s, LV2__extensionData, s.node(extension));
}

constexpr Finding UI_BINARY_NOT_LOCAL{LEVEL_FAIL, 0, "ui:binary <%s> not a local file", LV2_UI__binary,
                                      "The binary is a file: URI, usually relative to the bundle; "
                                      "it was never opened."};
constexpr Finding UI_DESCRIPTORS_ENDLESS{LEVEL_FAIL, 0, "lv2ui_descriptor did not return NULL within %s indices",
                                         LV2_UI__binary,
                                         "lv2ui_descriptor must return NULL for every index past the last descriptor."};

// Lists what check_binary can return. The row in UI_TESTS carries the check and this list side by
// side, so a finding added to a check belongs in its list too.
constexpr const Finding* UI_BINARY_FINDINGS[] = {&UI_BINARY_NOT_LOCAL, &UI_DESCRIPTORS_ENDLESS};

// Turns a fault already recorded in s.answers into a verdict and opens nothing itself. The text
// that fills %s depends on the fault: the binary's URI when it is not local, or MAX_UI_DESCRIPTORS
// in decimal when the descriptors do not end.
Verdict check_binary(const UiSubject& s) {
    switch (s.answers.binary_fault) {
    case UiBinaryFault::NONE: return nullptr;
    case UiBinaryFault::NOT_LOCAL: return {&UI_BINARY_NOT_LOCAL, s.answers.binary_uri};
    case UiBinaryFault::ENDLESS_DESCRIPTORS: return {&UI_DESCRIPTORS_ENDLESS, std::to_string(MAX_UI_DESCRIPTORS)};
    }
    // Reached only by a value that is none of the enumerators above. The switch has no default, so
    // a compiler that warns about unhandled enumerators can point here when UiBinaryFault grows.
    return nullptr;
}

// Shared by the instance-access and data-access findings, so an edit changes the text of both.
constexpr const char* SANDBOX_HINT =
    "This plugin cannot be sandboxed and it cannot be run in a separate process or on a different machine. "
    "Please adhere to good practices and apply the recommended MVC (model-view-control) method.";

constexpr Finding INSTANCE_ACCESS_REQUIRED{LEVEL_WARN, 0, "usage of instance-access is highly discouraged",
                                           LV2_INSTANCE_ACCESS_URI, SANDBOX_HINT};

constexpr const Finding* UI_INSTANCE_ACCESS_FINDINGS[] = {&INSTANCE_ACCESS_REQUIRED};

// Asks about lv2:requiredFeature alone. A UI that lists instance-access as an optional feature can
// do without it, so it passes.
Verdict check_instance_access(const UiSubject& s) {
    if (!ui_has(s, LV2__requiredFeature, s.node(INSTANCE_ACCESS))) return nullptr;
    return &INSTANCE_ACCESS_REQUIRED;
}

constexpr Finding DATA_ACCESS_REQUIRED{LEVEL_WARN, 0, "usage of data-access is highly discouraged", LV2_DATA_ACCESS_URI,
                                       SANDBOX_HINT};

constexpr const Finding* UI_DATA_ACCESS_FINDINGS[] = {&DATA_ACCESS_REQUIRED};

// Follows the same rule as check_instance_access: a required feature is reported, an optional one
// is not.
Verdict check_data_access(const UiSubject& s) {
    if (!ui_has(s, LV2__requiredFeature, s.node(DATA_ACCESS))) return nullptr;
    return &DATA_ACCESS_REQUIRED;
}

constexpr Finding MIXED_BINARY{LEVEL_WARN, 0, "mixing DSP and UI code in same binary is discouraged", LV2_UI_PREFIX,
                               "Please adhere to good practices and put UI code into a separate shared library."};

constexpr const Finding* UI_MIXED_FINDINGS[] = {&MIXED_BINARY};

Verdict check_mixed(const UiSubject& s) {
    // The null test comes first because lilv_node_equals takes two null nodes as equal, which
    // would report a UI and a plugin that both lack a binary. The comparison is between URIs, so
    // the same file reached by two different URIs is not noticed.
    const LilvNode* binary = lilv_ui_get_binary_uri(s.ui);
    if (binary == nullptr || !lilv_node_equals(binary, lilv_plugin_get_library_uri(s.plugin.plugin))) return nullptr;
    return &MIXED_BINARY;
}

constexpr Finding SONAME_RESIDENT{LEVEL_FAIL, 0, "ui:makeSONameResident is deprecated",
                                  LV2_UI_PREFIX "makeSONameResident", nullptr};

constexpr const Finding* UI_SONAME_FINDINGS[] = {&SONAME_RESIDENT};

// The null object makes the presence of the property enough; its value plays no part.
Verdict check_soname(const UiSubject& s) {
    if (!ui_has(s, UI__makeSONameResident, nullptr)) return nullptr;
    return &SONAME_RESIDENT;
}

constexpr Finding UI_PROBE_ANSWERED{
    LEVEL_FAIL, 0, "extension data for <%s> not NULL", LV2_CORE__ExtensionData,
    "You likely do not properly check the URI in your plugin's 'extension_data' callback or don't have the "
    "latter at all."};

constexpr const Finding* UI_EXTENSION_DATA_FINDINGS[] = {&UI_PROBE_ANSWERED};

// Reports the result of a probe made earlier: the descriptor gave something other than NULL for
// PROBE_URI. That URI becomes the detail, so the message shows what was asked for.
Verdict check_extension_data(const UiSubject& s) {
    if (!s.answers.probe_answered) return nullptr;
    return {&UI_PROBE_ANSWERED, std::string(PROBE_URI)};
}

constexpr Finding IDLE_NOT_RETURNED{LEVEL_FAIL, 0, "ui:idleInterface not returned by 'extention_data'",
                                    LV2_UI__idleInterface, nullptr};
constexpr Finding IDLE_NOT_LISTED{LEVEL_FAIL, 0, "lv2:extensionData ui:idleInterface missing", LV2_UI__idleInterface,
                                  "This plugin implements the idle extension, but does not list this extension data."};
constexpr Finding IDLE_NO_FEATURE{LEVEL_FAIL, 0, "lv2:feature ui:idleInterface missing", LV2_UI__idleInterface,
                                  "This plugin implements the idle extension, but does not list this feature."};

constexpr const Finding* UI_IDLE_INTERFACE_FINDINGS[] = {&IDLE_NOT_LISTED, &IDLE_NO_FEATURE, &IDLE_NOT_RETURNED};

// Compares three facts: the idle feature is declared, the extension data is listed, and the
// descriptor returned the interface. Two of the eight combinations pass, all three true or all
// three false. One finding is given at a time, so a UI that declares only the feature hears first
// of the missing listing, and of the missing interface once that is mended.
Verdict check_idle_interface(const UiSubject& s) {
    const LilvNode* idle = s.node(UI__idleInterface);
    // Optional and required count alike here, since either one declares the feature.
    const bool feature = ui_has(s, LV2__optionalFeature, idle) || ui_has(s, LV2__requiredFeature, idle);
    const bool listed = ui_lists_extension(s, UI__idleInterface);
    const bool returned = s.answers.idle != nullptr;
    if (feature && !listed) return &IDLE_NOT_LISTED;
    // Either sign of the interface is enough to ask for the feature: a UI that lists it but does
    // not return it lands here, not at the last test.
    if (!feature && (listed || returned)) return &IDLE_NO_FEATURE;
    if (feature && !returned) return &IDLE_NOT_RETURNED;
    return nullptr;
}

// The show and resize interfaces are judged alike: what the UI lists as
// extension data against what its descriptor returns.
struct ListedInterface {
    // One row of the rule: the extension to look up and the finding for each direction in which
    // declaration and answer can disagree.
    VocabId extension;
    const Finding* not_returned;
    const Finding* not_listed;
};

// Passes when both sides agree, whether the interface is present or absent on both. For example,
// listed without returned gives not_returned, and returned without listed gives not_listed. Unlike
// the idle check, no feature is asked for.
const Finding* check_listed_interface(const UiSubject& s, const ListedInterface& rule, bool returned) {
    const bool listed = ui_lists_extension(s, rule.extension);
    if (listed && !returned) return rule.not_returned;
    if (!listed && returned) return rule.not_listed;
    return nullptr;
}

constexpr Finding SHOW_NOT_RETURNED{LEVEL_FAIL, 0, "ui:showInterface not returned by 'extention_data'",
                                    LV2_UI__showInterface, nullptr};
constexpr Finding SHOW_NOT_LISTED{LEVEL_FAIL, 0, "lv2:extensionData ui:showInterface missing", LV2_UI__showInterface,
                                  "This plugin implements the show extension, but does not list this extension data."};

constexpr const Finding* UI_SHOW_INTERFACE_FINDINGS[] = {&SHOW_NOT_RETURNED, &SHOW_NOT_LISTED};

Verdict check_show_interface(const UiSubject& s) {
    // The caller reads the pointer from s.answers and passes only whether it is set, so the shared
    // rule needs no knowledge of the interface's type.
    return check_listed_interface(s, {UI__showInterface, &SHOW_NOT_RETURNED, &SHOW_NOT_LISTED},
                                  s.answers.show != nullptr);
}

constexpr Finding RESIZE_NOT_RETURNED{LEVEL_FAIL, 0, "ui:resize not returned by 'extention_data'", LV2_UI__resize,
                                      nullptr};
constexpr Finding RESIZE_NOT_LISTED{
    LEVEL_FAIL, 0, "lv2:extensionData ui:resize missing", LV2_UI__resize,
    "This plugin implements the resize extension, but does not list this extension data."};

constexpr const Finding* UI_RESIZE_INTERFACE_FINDINGS[] = {&RESIZE_NOT_RETURNED, &RESIZE_NOT_LISTED};

Verdict check_resize_interface(const UiSubject& s) {
    return check_listed_interface(s, {UI__resize, &RESIZE_NOT_RETURNED, &RESIZE_NOT_LISTED},
                                  s.answers.resize != nullptr);
}

// Shared by the external and the non-native toolkit findings; the kx one has its own longer text.
constexpr const char* NATIVE_HINT = "Please adhere to best practices and use platform native UIs only.";

constexpr Finding TOOLKIT_NOT_GIVEN{LEVEL_FAIL, 0, "UI toolkit not given", LV2_UI__ui, nullptr};
constexpr Finding TOOLKIT_UNKNOWN{LEVEL_FAIL, 0, "UI toolkit <%s> unkown", LV2_UI__ui, nullptr};
constexpr Finding TOOLKIT_KX_WIDGET{
    LEVEL_WARN, 0, "usage of unofficial external UI is discouraged", NS_KX "Widget",
    "Please adhere to best practices and use platform native UIs only. If you really have to use an external UI, "
    "please use the official way to do so with the ui:idleInterface and ui:showInterface extensions."};
constexpr Finding TOOLKIT_EXTERNAL{LEVEL_WARN, 0, "usage of official external UI is discouraged", LV2_UI__showInterface,
                                   NATIVE_HINT};
constexpr Finding TOOLKIT_NON_NATIVE{LEVEL_WARN, 0, "usage of non-native toolkit <%s> is dicouraged", LV2_UI__ui,
                                     NATIVE_HINT};

constexpr const Finding* UI_TOOLKIT_FINDINGS[] = {&TOOLKIT_NOT_GIVEN, &TOOLKIT_UNKNOWN, &TOOLKIT_KX_WIDGET,
                                                  &TOOLKIT_EXTERNAL, &TOOLKIT_NON_NATIVE};

// ui:X11UI is the one native toolkit; every other known toolkit is a
// subclass of ui:UI, or ui:UI itself.
Verdict check_toolkit(const UiSubject& s) {
    // lilv_world_get returns a new node that the caller must free, so NodePtr owns it. It yields a
    // single match, so a UI with several rdf:type statements is judged by the one lilv returns.
    const NodePtr type(lilv_world_get(s.plugin.world.get(), lilv_ui_get_uri(s.ui), s.node(RDF__type), nullptr));
    // Collects the classes stated to be rdfs:subClassOf ui:UI in the loaded data. A class that is
    // only a subclass of such a class is not in the set. The result may be null, which is why it
    // is tested before lilv_nodes_contains.
    const NodesPtr toolkits(
        lilv_world_find_nodes(s.plugin.world.get(), nullptr, s.node(RDFS__subClassOf), s.node(UI__UI)));
    const bool native = lilv_ui_is_a(s.ui, s.node(UI__X11UI));
    // Either sign counts, the declaration or the returned interface, so a UI that fails the show
    // interface check is still treated here as one that shows itself.
    const bool show = s.answers.show != nullptr || ui_lists_extension(s, UI__showInterface);

    // From here the order decides the verdict. A missing type must be caught before the node is
    // compared, and an unknown toolkit is reported before any advice about it. A known type such
    // as ui:GtkUI then ends as external if the UI has the show interface, and as non-native if
    // not.
    if (!type) return &TOOLKIT_NOT_GIVEN;
    const bool known =
        lilv_node_equals(type.get(), s.node(UI__UI)) || (toolkits && lilv_nodes_contains(toolkits.get(), type.get()));
    if (!known) return {&TOOLKIT_UNKNOWN, detail_from_node(type.get())};
    // Comes before the test for the show interface, so that a kx widget gets its own advice even
    // when it has that interface too.
    if (lilv_node_equals(type.get(), s.node(KX__Widget))) return &TOOLKIT_KX_WIDGET;
    // A native UI passes even when it also offers the show interface, because this return comes
    // before that test.
    if (native) return nullptr;
    if (show) return &TOOLKIT_EXTERNAL;
    return {&TOOLKIT_NON_NATIVE, detail_from_node(type.get())};
}

}  // namespace

// The order of the rows matters: the spans below split the table by position, so the binary check
// must stay first.
constexpr TestItem UI_TESTS[] = {
    {"UI Binary", check_binary, UI_BINARY_FINDINGS, {{LV2_UI__binary}}},
    {"UI Instance Access",
     check_instance_access,
     UI_INSTANCE_ACCESS_FINDINGS,
     {{LV2_CORE__requiredFeature}, LV2_INSTANCE_ACCESS_URI}},
    {"UI Data Access", check_data_access, UI_DATA_ACCESS_FINDINGS, {{LV2_CORE__requiredFeature}, LV2_DATA_ACCESS_URI}},
    {"UI Mixed DSP/UI", check_mixed, UI_MIXED_FINDINGS, {{LV2_UI__binary}}},
    {"UI SOName", check_soname, UI_SONAME_FINDINGS, {{LV2_UI_PREFIX "makeSONameResident"}}},
    {"UI Extension Data", check_extension_data, UI_EXTENSION_DATA_FINDINGS},
    {"UI Idle Interface", check_idle_interface, UI_IDLE_INTERFACE_FINDINGS, {{}, LV2_UI__idleInterface}},
    {"UI Show Interface", check_show_interface, UI_SHOW_INTERFACE_FINDINGS, {{}, LV2_UI__showInterface}},
    {"UI Resize Interface", check_resize_interface, UI_RESIZE_INTERFACE_FINDINGS, {{}, LV2_UI__resize}},
    {"UI Toolkit", check_toolkit, UI_TOOLKIT_FINDINGS, {{NS_RDF "type"}}},
};
static_assert(all_take<UiSubject>(UI_TESTS));

const std::span<const TestItem> ui_tests = UI_TESTS;
const std::span<const TestItem> ui_binary_tests = std::span(UI_TESTS).first(1);
// The split leaves row 0 to ui_binary_tests and rows 1 to 9 to this span, so no check is in both.
// The spans point into UI_TESTS, which lives as long as the program.
const std::span<const TestItem> ui_loaded_tests = std::span(UI_TESTS).subspan(1);
// Stops the build if another row is moved to the front, where first(1) would silently pick the
// wrong check.
static_assert(std::string_view(UI_TESTS[0].name) == "UI Binary");

}  // namespace vetter
