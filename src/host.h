// The minimal host in which each plugin is instantiated, and the one layer
// through which vetter calls into plugin and UI code.
#pragma once

#include "vetter.h"

#include <lv2/ui/ui.h>

namespace vetter {

// Builds the host feature records and option values, once per run.
void host_init(RunState& st);

// Features and options from the plugin's requirements, the plugin header,
// instantiation at 48000 Hz, the four interfaces and the default state.
void host_prepare(RunState& st);

// Frees the instance and clears it, its descriptor and its interfaces.
void host_release(RunState& st);

// The instance's extension_data for a URI; null without an instance or
// without the function.
const void* host_extension_data(RunState& st, const char* uri);

// UI shared objects.
struct UiLibrary {
    void* handle = nullptr;
};
// dlopen with RTLD_NOW after clearing dlerror; on failure *error gets the
// loader's text.
bool host_ui_open(UiLibrary& lib, const char* path, std::string* error);
// The lv2ui_descriptor entry point, or null.
LV2UI_DescriptorFunction host_ui_entry(const UiLibrary& lib);
const LV2UI_Descriptor* host_ui_descriptor(LV2UI_DescriptorFunction entry, uint32_t index);
const void* host_ui_extension_data(const LV2UI_Descriptor* desc, const char* uri);
void host_ui_close(UiLibrary& lib);

}  // namespace vetter
