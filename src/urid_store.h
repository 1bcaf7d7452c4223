// The host's URID map and unmap: a lock-free open-addressing table, pre-filled
// with the vocabulary so that its terms keep their fixed URIDs.
#pragma once

#include <lv2/urid/urid.h>

#include <cstddef>
#include <cstdint>

namespace vetter {

struct UridStore;

// Builds and pre-fills a store; null when it cannot be allocated.
UridStore* urid_store_create();
// Releases every stored URI and frees the store. Returns what is left of the
// usage count afterwards: 0 when as many URIs were released as were stored.
uint32_t urid_store_destroy(UridStore* store);

// The LV2 feature functions; the handle is the store.
LV2_URID urid_map(LV2_URID_Map_Handle handle, const char* uri);
const char* urid_unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid);

LV2_URID urid_store_insert(UridStore* store, const char* uri);
uint32_t urid_hash(const char* uri, std::size_t len);

// The feature records embedded in the store.
LV2_URID_Map* urid_store_map(UridStore* store);
LV2_URID_Unmap* urid_store_unmap(UridStore* store);
// Number of URIs stored, the vocabulary included.
uint32_t urid_store_usage(const UridStore* store);

}  // namespace vetter
