/*
 * Builds a lilv world with a URID store and one node per vocabulary term, fills it with bundles
 * and takes it down. The constructor stops at the first of world or store that fails, leaving the
 * rest null for ok() to see. release() nulls what it frees, so the destructor may follow an
 * explicit call.
 */
#include "world.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lilv_ptr.h"
#include "urid_store.h"

namespace vetter {
namespace {

// Lilv cannot cope with relative entries in LV2_PATH; hand it the same list
// with every relative entry made absolute. The variable itself stays as the
// user set it.
void set_absolute_lv2_path(LilvWorld* world) {
    const char* path = std::getenv("LV2_PATH");
    if (path == nullptr) return;
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return;
    std::string absolute;
    std::string_view rest = path;
    // Empty entries survive the split: in /home/u, "a::/b:~/c" becomes "/home/u/a::/b:~/c".
    for (bool first = true;; first = false) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!first) absolute += ':';
        if (!entry.empty() && entry[0] != '/' && entry[0] != '~') {
            absolute += cwd;
            absolute += '/';
        }
        absolute += entry;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    std::free(cwd);
    // Nothing was relative, so lilv is left to read the variable itself.
    if (absolute == path) return;
    const NodePtr value(lilv_new_string(world, absolute.c_str()));
    lilv_world_set_option(world, LILV_OPTION_LV2_PATH, value.get());
}

}  // namespace

World::World() : world_(lilv_world_new()) {
    if (world_ == nullptr) return;
    store_ = urid_store_create();
    if (store_ == nullptr) return;
    for (std::size_t u = 1; u < VOCAB_SIZE; ++u) nodes_[u] = lilv_new_uri(world_, vocab_uris[u]);
    map_ = urid_store_map(store_);
    unmap_ = urid_store_unmap(store_);
}

void World::load(const Options& options, const std::vector<std::string>& bundle_args) {
    set_absolute_lv2_path(world_);
    std::vector<std::string> dirs = options.include_dirs;
    dirs.insert(dirs.end(), bundle_args.begin(), bundle_args.end());
    // Named bundles go in before the search path is scanned; settle() comes once both are loaded.
    named_.load_first(world_, dirs);
    lilv_world_load_all(world_);
    named_.settle(world_);
}

void World::make_room(std::size_t nodes) const {
    // Nodes the table has held stay counted in its size once they are gone.
    std::vector<NodePtr> spare;
    // Holds every node until the end; freed one by one, they would never fill the table together.
    spare.reserve(nodes);
    std::string uri = "urn:vetter:room:";
    const std::size_t prefix = uri.size();
    for (std::size_t i = 0; i < nodes; ++i) {
        // Each URI must differ (urn:vetter:room:0, then 1), as lilv shares one entry between equal
        // ones.
        uri.resize(prefix);
        uri += std::to_string(i);
        spare.emplace_back(lilv_new_uri(world_, uri.c_str()));
    }
}

void World::release() {
    // Nodes belong to the world and go before it. On a second call they are null, which
    // lilv_node_free accepts.
    for (std::size_t u = 1; u < VOCAB_SIZE; ++u) {
        lilv_node_free(nodes_[u]);
        nodes_[u] = nullptr;
    }
    if (world_ != nullptr) named_.unload(world_);
    if (store_ != nullptr) urid_store_destroy(store_);
    store_ = nullptr;
    map_ = nullptr;
    unmap_ = nullptr;
    if (world_ != nullptr) lilv_world_free(world_);
    world_ = nullptr;
}

}  // namespace vetter
