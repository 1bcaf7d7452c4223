// The loaded LV2 world: lilv's world, the vocabulary's nodes in it, and the
// URID store that maps URIs for the host and for every plugin.
#pragma once

#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <array>
#include <string>
#include <vector>

#include "bundles.h"
#include "options.h"
#include "vocab.h"

namespace vetter {

struct UridStore;

class World {
public:
    World();
    ~World() { release(); }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The world, the store and the vocabulary nodes were all made.
    bool ok() const { return world_ != nullptr && store_ != nullptr; }

    // The bundle directories of -I and then the bundles named as plugin
    // arguments, and every bundle on the search path (LV2_PATH, relative
    // entries made absolute, or lilv's default), walked here so that no
    // manifest lilv must not read reaches it (see turtle_file.h); a plugin
    // of a named bundle wins over an installed one with the same URI.
    void load(const Options& options, const std::vector<std::string>& bundle_args = {});
    const NamedBundles& named() const { return named_; }

    LilvWorld* get() const { return world_; }
    // The vocabulary node of a term; lent, never freed by callers.
    const LilvNode* node(VocabId id) const { return nodes_[id]; }
    LV2_URID_Map* map() const { return map_; }
    LV2_URID_Unmap* unmap() const { return unmap_; }
    LV2_URID map_uri(const char* uri) const { return map_->map(map_->handle, uri); }

    // Before children are forked from this world: lilv keeps every node in
    // one table, which grows by relinking all its entries. A child that adds
    // its plugin's data would grow it and so write to, and copy, every page
    // of the parent's nodes; grown here, it has room for that many more.
    void make_room(std::size_t nodes) const;

    // Frees everything in its order; safe to call again. A plugin that
    // corrupted the heap can make this crash, so it holds no owner of its
    // own that a crash could skip.
    void release();

private:
    LilvWorld* world_ = nullptr;
    UridStore* store_ = nullptr;
    LV2_URID_Map* map_ = nullptr;
    LV2_URID_Unmap* unmap_ = nullptr;
    std::array<LilvNode*, VOCAB_SIZE> nodes_{};
    NamedBundles named_;  // loaded, to unload at the end
};

}  // namespace vetter
