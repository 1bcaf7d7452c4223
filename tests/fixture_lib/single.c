/* A plugin that does nothing, for fixtures whose Turtle is what matters. Its
 * URI is the compile definition PLUGIN_URI; a second, PLUGIN_URI2, is optional. */
#include "fixture.h"

FIXTURE_DESCRIPTOR(descriptor, PLUGIN_URI, fixture_no_extension_data);
#ifdef PLUGIN_URI2
FIXTURE_DESCRIPTOR(descriptor2, PLUGIN_URI2, fixture_no_extension_data);
#endif

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    switch (index) {
    case 0: return &descriptor;
#ifdef PLUGIN_URI2
    case 1: return &descriptor2;
#endif
    default: return NULL;
    }
}
