// The UI suite: a UI's shared object is opened, its descriptor found, and the
// nine UI checks judge its declarations against what the descriptor returns.
#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

#include "host.h"
#include "lilv_ptr.h"
#include "report.h"

namespace vetter {

namespace {

// Whether the world holds (UI, predicate, object); a null object matches any.
bool ui_has(const RunState& st, VocabId predicate, const LilvNode* object) {
    return lilv_world_ask(st.world, lilv_ui_get_uri(st.ui), st.node(predicate), object);
}

bool ui_lists_extension(const RunState& st, VocabId extension) {
    return ui_has(st, LV2__extensionData, st.node(extension));
}

constexpr const char* SANDBOX_HINT =
    "This plugin cannot be sandboxed and it cannot be run in a separate process or on a different machine. "
    "Please adhere to good practices and apply the recommended MVC (model-view-control) method.";

constexpr Finding INSTANCE_ACCESS_REQUIRED{LEVEL_WARN, 0, "usage of instance-access is highly discouraged",
                                           LV2_INSTANCE_ACCESS_URI, SANDBOX_HINT};

constexpr const Finding* UI_INSTANCE_ACCESS_FINDINGS[] = {&INSTANCE_ACCESS_REQUIRED};

const Finding* check_instance_access(RunState& st) {
    if (!ui_has(st, LV2__requiredFeature, st.node(INSTANCE_ACCESS))) return nullptr;
    return &INSTANCE_ACCESS_REQUIRED;
}

constexpr Finding DATA_ACCESS_REQUIRED{LEVEL_WARN, 0, "usage of data-access is highly discouraged", LV2_DATA_ACCESS_URI,
                                       SANDBOX_HINT};

constexpr const Finding* UI_DATA_ACCESS_FINDINGS[] = {&DATA_ACCESS_REQUIRED};

const Finding* check_data_access(RunState& st) {
    if (!ui_has(st, LV2__requiredFeature, st.node(DATA_ACCESS))) return nullptr;
    return &DATA_ACCESS_REQUIRED;
}

constexpr Finding MIXED_BINARY{LEVEL_WARN, 0, "mixing DSP and UI code in same binary is discouraged", LV2_UI_PREFIX,
                               "Please adhere to good practices and put UI code into a separate shared library."};

constexpr const Finding* UI_MIXED_FINDINGS[] = {&MIXED_BINARY};

const Finding* check_mixed(RunState& st) {
    const LilvNode* binary = lilv_ui_get_binary_uri(st.ui);
    if (binary == nullptr || !lilv_node_equals(binary, lilv_plugin_get_library_uri(st.plugin))) return nullptr;
    return &MIXED_BINARY;
}

constexpr Finding SONAME_RESIDENT{LEVEL_FAIL, 0, "ui:makeSONameResident is deprecated",
                                  LV2_UI_PREFIX "makeSONameResident", nullptr};

constexpr const Finding* UI_SONAME_FINDINGS[] = {&SONAME_RESIDENT};

const Finding* check_soname(RunState& st) {
    if (!ui_has(st, UI__makeSONameResident, nullptr)) return nullptr;
    return &SONAME_RESIDENT;
}

constexpr Finding UI_PROBE_ANSWERED{
    LEVEL_FAIL, 0, "extension data for <%s> not NULL", LV2_CORE__ExtensionData,
    "You likely do not properly check the URI in your plugin's 'extension_data' callback or don't have the "
    "latter at all."};

constexpr const Finding* UI_EXTENSION_DATA_FINDINGS[] = {&UI_PROBE_ANSWERED};

const Finding* check_extension_data(RunState& st) {
    if (host_ui_extension_data(st, st.ui_descriptor, PROBE_URI) == nullptr) return nullptr;
    set_detail(st, std::string(PROBE_URI));
    return &UI_PROBE_ANSWERED;
}

constexpr Finding IDLE_NOT_RETURNED{LEVEL_FAIL, 0, "ui:idleInterface not returned by 'extention_data'",
                                    LV2_UI__idleInterface, nullptr};
constexpr Finding IDLE_NOT_LISTED{LEVEL_FAIL, 0, "lv2:extensionData ui:idleInterface missing", LV2_UI__idleInterface,
                                  "This plugin implements the idle extension, but does not list this extension data."};
constexpr Finding IDLE_NO_FEATURE{LEVEL_FAIL, 0, "lv2:feature ui:idleInterface missing", LV2_UI__idleInterface,
                                  "This plugin implements the idle extension, but does not list this feature."};

constexpr const Finding* UI_IDLE_INTERFACE_FINDINGS[] = {&IDLE_NOT_LISTED, &IDLE_NO_FEATURE, &IDLE_NOT_RETURNED};

const Finding* check_idle_interface(RunState& st) {
    const LilvNode* idle = st.node(UI__idleInterface);
    const bool feature = ui_has(st, LV2__optionalFeature, idle) || ui_has(st, LV2__requiredFeature, idle);
    const bool listed = ui_lists_extension(st, UI__idleInterface);
    const bool returned = st.ui_idle_iface != nullptr;
    if (feature && !listed) return &IDLE_NOT_LISTED;
    if (!feature && (listed || returned)) return &IDLE_NO_FEATURE;
    if (feature && !returned) return &IDLE_NOT_RETURNED;
    return nullptr;
}

// The show and resize interfaces are judged alike: what the UI lists as
// extension data against what its descriptor returns.
struct ListedInterface {
    VocabId extension;
    const Finding* not_returned;
    const Finding* not_listed;
};

const Finding* check_listed_interface(const RunState& st, const ListedInterface& rule, bool returned) {
    const bool listed = ui_lists_extension(st, rule.extension);
    if (listed && !returned) return rule.not_returned;
    if (!listed && returned) return rule.not_listed;
    return nullptr;
}

constexpr Finding SHOW_NOT_RETURNED{LEVEL_FAIL, 0, "ui:showInterface not returned by 'extention_data'",
                                    LV2_UI__showInterface, nullptr};
constexpr Finding SHOW_NOT_LISTED{LEVEL_FAIL, 0, "lv2:extensionData ui:showInterface missing", LV2_UI__showInterface,
                                  "This plugin implements the show extension, but does not list this extension data."};

constexpr const Finding* UI_SHOW_INTERFACE_FINDINGS[] = {&SHOW_NOT_RETURNED, &SHOW_NOT_LISTED};

const Finding* check_show_interface(RunState& st) {
    return check_listed_interface(st, {UI__showInterface, &SHOW_NOT_RETURNED, &SHOW_NOT_LISTED},
                                  st.ui_show_iface != nullptr);
}

constexpr Finding RESIZE_NOT_RETURNED{LEVEL_FAIL, 0, "ui:resize not returned by 'extention_data'", LV2_UI__resize,
                                      nullptr};
constexpr Finding RESIZE_NOT_LISTED{
    LEVEL_FAIL, 0, "lv2:extensionData ui:resize missing", LV2_UI__resize,
    "This plugin implements the resize extension, but does not list this extension data."};

constexpr const Finding* UI_RESIZE_INTERFACE_FINDINGS[] = {&RESIZE_NOT_RETURNED, &RESIZE_NOT_LISTED};

const Finding* check_resize_interface(RunState& st) {
    return check_listed_interface(st, {UI__resize, &RESIZE_NOT_RETURNED, &RESIZE_NOT_LISTED},
                                  st.ui_resize_iface != nullptr);
}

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
const Finding* check_toolkit(RunState& st) {
    const NodePtr type(lilv_world_get(st.world, lilv_ui_get_uri(st.ui), st.node(RDF__type), nullptr));
    const NodesPtr toolkits(lilv_world_find_nodes(st.world, nullptr, st.node(RDFS__subClassOf), st.node(UI__UI)));
    const bool native = lilv_ui_is_a(st.ui, st.node(UI__X11UI));
    const bool show = st.ui_show_iface != nullptr || ui_lists_extension(st, UI__showInterface);

    if (!type) return &TOOLKIT_NOT_GIVEN;
    const bool known =
        lilv_node_equals(type.get(), st.node(UI__UI)) || (toolkits && lilv_nodes_contains(toolkits.get(), type.get()));
    if (!known) {
        set_detail(st, detail_from_node(type.get()));
        return &TOOLKIT_UNKNOWN;
    }
    if (lilv_node_equals(type.get(), st.node(KX__Widget))) return &TOOLKIT_KX_WIDGET;
    if (native) return nullptr;
    if (show) return &TOOLKIT_EXTERNAL;
    set_detail(st, detail_from_node(type.get()));
    return &TOOLKIT_NON_NATIVE;
}

}  // namespace

const std::array<TestItem, 9> ui_tests = {{
    {"UI Instance Access", check_instance_access, UI_INSTANCE_ACCESS_FINDINGS},
    {"UI Data Access", check_data_access, UI_DATA_ACCESS_FINDINGS},
    {"UI Mixed DSP/UI", check_mixed, UI_MIXED_FINDINGS},
    {"UI SOName", check_soname, UI_SONAME_FINDINGS},
    {"UI Extension Data", check_extension_data, UI_EXTENSION_DATA_FINDINGS},
    {"UI Idle Interface", check_idle_interface, UI_IDLE_INTERFACE_FINDINGS},
    {"UI Show Interface", check_show_interface, UI_SHOW_INTERFACE_FINDINGS},
    {"UI Resize Interface", check_resize_interface, UI_RESIZE_INTERFACE_FINDINGS},
    {"UI Toolkit", check_toolkit, UI_TOOLKIT_FINDINGS},
}};

namespace {

// Keeps a UI library open for exactly as long as the suite uses it.
class OpenUiLibrary {
public:
    explicit OpenUiLibrary(RunState& st) : st_(st) {}
    OpenUiLibrary(const OpenUiLibrary&) = delete;
    OpenUiLibrary& operator=(const OpenUiLibrary&) = delete;
    ~OpenUiLibrary() { host_ui_close(st_, lib_); }

    bool open(const char* path, std::string* error) { return host_ui_open(st_, lib_, path, error); }
    const UiLibrary& get() const { return lib_; }

private:
    RunState& st_;
    UiLibrary lib_;
};

// The descriptor whose URI is the UI's, at whatever index; descriptors
// without a URI cannot be the UI's and are passed over.
const LV2UI_Descriptor* find_ui_descriptor(RunState& st, LV2UI_DescriptorFunction entry, const char* ui_uri) {
    for (uint32_t index = 0;; ++index) {
        const LV2UI_Descriptor* desc = host_ui_descriptor(st, entry, index);
        if (desc == nullptr) return nullptr;
        if (desc->URI != nullptr && std::strcmp(desc->URI, ui_uri) == 0) return desc;
    }
}

void fetch_ui_interfaces(RunState& st) {
    st.ui_idle_iface =
        static_cast<const LV2UI_Idle_Interface*>(host_ui_extension_data(st, st.ui_descriptor, LV2_UI__idleInterface));
    st.ui_show_iface =
        static_cast<const LV2UI_Show_Interface*>(host_ui_extension_data(st, st.ui_descriptor, LV2_UI__showInterface));
    st.ui_resize_iface = static_cast<const LV2UI_Resize*>(host_ui_extension_data(st, st.ui_descriptor, LV2_UI__resize));
}

void clear_ui_interfaces(RunState& st) {
    st.ui_idle_iface = nullptr;
    st.ui_show_iface = nullptr;
    st.ui_resize_iface = nullptr;
}

}  // namespace

// A UI whose library cannot be opened, or that holds no descriptor for it, is
// reported on standard error and counts as passed: it is not the plugin's
// fault that this host cannot load it.
bool run_ui_checks(RunState& st) {
    st.ui_descriptor = nullptr;
    st.ui_uri = lilv_node_as_uri(lilv_ui_get_uri(st.ui));
    const char* binary_uri = lilv_node_as_uri(lilv_ui_get_binary_uri(st.ui));

    st.ui_crashed = false;
    OpenUiLibrary lib(st);
    const LilvString path(binary_uri != nullptr ? lilv_file_uri_parse(binary_uri, nullptr) : nullptr);
    if (!path) {
        std::fprintf(stderr, "Unable to open UI library %s (no local path)\n", binary_uri != nullptr ? binary_uri : "");
        return true;
    }
    std::string error;
    if (!lib.open(path.get(), &error)) {
        if (st.ui_crashed) return false;  // the crash has been reported
        std::fprintf(stderr, "Unable to open UI library %s (%s)\n", path.get(), error.c_str());
        return true;
    }
    const LV2UI_DescriptorFunction entry = host_ui_entry(lib.get());
    if (entry == nullptr) {
        std::fprintf(stderr, "Broken LV2 UI %s (no lv2ui_descriptor symbol found)\n", path.get());
        return true;
    }
    st.ui_descriptor = find_ui_descriptor(st, entry, st.ui_uri);
    if (st.ui_crashed) return false;
    if (st.ui_descriptor == nullptr) {
        std::fprintf(stderr, "Failed to find descriptor for <%s> in %s\n", st.ui_uri, path.get());
        return true;
    }

    fetch_ui_interfaces(st);
    std::array<TestOutcome, std::tuple_size_v<decltype(ui_tests)>> outcomes{};
    const bool shown = run_checks(st, ui_tests, st.ui_uri, outcomes);
    clear_ui_interfaces(st);

    const std::string header = std::string("  ") + colour(st, BOLD) + "<" + st.ui_uri + ">" + colour(st, RESET) + "\n";
    return report_block(st, ui_tests, outcomes, shown, &header);
}

}  // namespace vetter
