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

// UI shared objects. Every call runs under the crash recovery point; after a
// crash of the UI under test (st.ui_crashed) its code is not called again and
// its library is never closed.
struct UiLibrary {
    void* handle = nullptr;
};
// dlopen with RTLD_NOW after clearing dlerror; on failure *error gets the
// loader's text (nothing when the library crashed while it was opened).
bool host_ui_open(RunState& st, UiLibrary& lib, const char* path, std::string* error);
// The lv2ui_descriptor entry point, or null.
LV2UI_DescriptorFunction host_ui_entry(const UiLibrary& lib);
const LV2UI_Descriptor* host_ui_descriptor(RunState& st, LV2UI_DescriptorFunction entry, uint32_t index);
const void* host_ui_extension_data(RunState& st, const LV2UI_Descriptor* desc, const char* uri);
void host_ui_close(RunState& st, UiLibrary& lib);

// Frees the world and the rest of the run's state after the last report;
// standard output is flushed first. Returns false when a plugin's damage made
// it crash.
bool host_guarded_teardown(void (*teardown)(void*), void* arg);

}  // namespace vetter
