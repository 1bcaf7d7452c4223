#include "host.h"

#include "report.h"

#include <dlfcn.h>

namespace vetter {

void host_init(RunState&) {}

void host_prepare(RunState& st) {
    report_printf("%s<%s>%s\n", colour(st, BOLD), lilv_node_as_uri(lilv_plugin_get_uri(st.plugin)),
                  colour(st, RESET));
    const LV2_Feature* features[] = {nullptr};
    st.instance = lilv_plugin_instantiate(st.plugin, 48000.0, features);
    if (st.instance == nullptr) return;
    st.descriptor = lilv_instance_get_descriptor(st.instance);
    st.work_iface = static_cast<const LV2_Worker_Interface*>(host_extension_data(st, LV2_WORKER__interface));
    st.idisp_iface =
        static_cast<const LV2_Inline_Display_Interface*>(host_extension_data(st, NS_IDISP "interface"));
    st.state_iface = static_cast<const LV2_State_Interface*>(host_extension_data(st, LV2_STATE__interface));
    st.opts_iface = static_cast<const LV2_Options_Interface*>(host_extension_data(st, LV2_OPTIONS__interface));
}

void host_release(RunState& st) {
    lilv_instance_free(st.instance);
    st.instance = nullptr;
    st.descriptor = nullptr;
    st.work_iface = nullptr;
    st.idisp_iface = nullptr;
    st.state_iface = nullptr;
    st.opts_iface = nullptr;
}

const void* host_extension_data(RunState& st, const char* uri) {
    if (st.descriptor == nullptr || st.descriptor->extension_data == nullptr) return nullptr;
    return st.descriptor->extension_data(uri);
}

bool host_ui_open(UiLibrary& lib, const char* path, std::string* error) {
    dlerror();
    lib.handle = dlopen(path, RTLD_NOW);
    if (lib.handle != nullptr) return true;
    const char* text = dlerror();
    if (error != nullptr) *error = text != nullptr ? text : "";
    return false;
}

LV2UI_DescriptorFunction host_ui_entry(const UiLibrary& lib) {
    return reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(lib.handle, "lv2ui_descriptor"));
}

const LV2UI_Descriptor* host_ui_descriptor(LV2UI_DescriptorFunction entry, uint32_t index) {
    return entry(index);
}

const void* host_ui_extension_data(const LV2UI_Descriptor* desc, const char* uri) {
    if (desc == nullptr || desc->extension_data == nullptr) return nullptr;
    return desc->extension_data(uri);
}

void host_ui_close(UiLibrary& lib) {
    if (lib.handle != nullptr) dlclose(lib.handle);
    lib.handle = nullptr;
}

}  // namespace vetter
