/* Shared pieces of the fixture plugins: a handle that remembers its features,
 * and callbacks that do nothing. A fixture defines its descriptors with
 * FIXTURE_DESCRIPTOR and lists them in lv2_descriptor. */
#ifndef VETTER_FIXTURE_H
#define VETTER_FIXTURE_H

#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    const LV2_Feature* const* features;
} FixtureHandle;

static inline const void* fixture_feature(const LV2_Feature* const* features, const char* uri) {
    for (; features && *features; ++features) {
        if (strcmp((*features)->URI, uri) == 0) return (*features)->data;
    }
    return NULL;
}

/* The host's URID map, or NULL where it offers none. */
static inline LV2_URID_Map* fixture_urid_map(const LV2_Feature* const* features) {
    return (LV2_URID_Map*)fixture_feature(features, LV2_URID__map);
}

static inline LV2_Handle fixture_instantiate(const LV2_Descriptor* d, double rate, const char* bundle,
                                             const LV2_Feature* const* features) {
    (void)d;
    (void)rate;
    (void)bundle;
    FixtureHandle* h = (FixtureHandle*)calloc(1, sizeof(FixtureHandle));
    if (h) h->features = features;
    return h;
}
static inline void fixture_connect_port(LV2_Handle h, uint32_t port, void* data) {
    (void)h;
    (void)port;
    (void)data;
}
static inline void fixture_noop(LV2_Handle h) { (void)h; }
static inline void fixture_run(LV2_Handle h, uint32_t n) {
    (void)h;
    (void)n;
}
static inline void fixture_cleanup(LV2_Handle h) { free(h); }
static inline const void* fixture_no_extension_data(const char* uri) {
    (void)uri;
    return NULL;
}

#define FIXTURE_DESCRIPTOR(name, uri, extension_data)                                                         \
    static const LV2_Descriptor name = {uri,         fixture_instantiate, fixture_connect_port, fixture_noop, \
                                        fixture_run, fixture_noop,        fixture_cleanup,      extension_data}

#endif
