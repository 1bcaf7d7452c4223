#include "world.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lilv_ptr.h"
#include "urid_store.h"

namespace vetter {
namespace {

#ifndef VETTER_LILV_DEFAULT_PATH
#define VETTER_LILV_DEFAULT_PATH "~/.lv2:/usr/lib/lv2:/usr/local/lib/lv2"
#endif

// The folders lilv_world_load_all would look in: LV2_PATH, or lilv's own
// default, each entry as lilv takes it ("~" is the home folder) and relative
// entries made absolute, which lilv cannot cope with.
std::vector<std::string> search_path() {
    const char* set = std::getenv("LV2_PATH");
    const std::string_view path = set != nullptr ? set : VETTER_LILV_DEFAULT_PATH;
    char* cwd = getcwd(nullptr, 0);
    const std::string here = cwd != nullptr ? cwd : "";
    std::free(cwd);
    const char* home = std::getenv("HOME");
    std::vector<std::string> dirs;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t colon = std::min(path.find(':', start), path.size());
        const std::string_view entry = path.substr(start, colon - start);
        start = colon + 1;
        if (entry.empty()) continue;
        if (entry[0] == '~') {
            if (home != nullptr) dirs.push_back(home + std::string(entry.substr(1)));
        } else if (entry[0] != '/') {
            if (!here.empty()) dirs.push_back(here + "/" + std::string(entry));
        } else {
            dirs.emplace_back(entry);
        }
    }
    return dirs;
}

// Each bundle in a search path folder, in the order lilv would load it; a
// bundle whose manifest lilv must not read is left out, said on standard
// error.
void load_folder(LilvWorld* world, const std::string& dir) {
    DIR* folder = opendir(dir.c_str());
    if (folder == nullptr) return;
    while (const dirent* entry = readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string bundle = dir + "/" + std::string(name) + "/";
        if (refused_manifest(bundle)) continue;
        const NodePtr uri(lilv_new_file_uri(world, nullptr, bundle.c_str()));
        if (uri) lilv_world_load_bundle(world, uri.get());
    }
    closedir(folder);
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
    std::vector<std::string> dirs = options.include_dirs;
    dirs.insert(dirs.end(), bundle_args.begin(), bundle_args.end());
    named_.load_first(world_, dirs);
    // lilv would read every manifest on the path, whatever it is; the path
    // is walked here instead, and lilv_world_load_all, given a path that
    // holds nothing, does the rest of its work: the LV2 extensions'
    // descriptions and the plugin classes of what is loaded.
    for (const std::string& dir : search_path()) load_folder(world_, dir);
    const NodePtr nowhere(lilv_new_string(world_, ""));
    lilv_world_set_option(world_, LILV_OPTION_LV2_PATH, nowhere.get());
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
