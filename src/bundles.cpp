#include "bundles.h"

#include <fcntl.h>
#include <lv2/core/lv2.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "lilv_ptr.h"
#include "turtle_file.h"

namespace vetter {
namespace {

// Gives an empty string on failure, which load_first takes as a reason to skip the directory.
std::string file_uri(LilvWorld* world, const std::string& dir) {
    const NodePtr node(lilv_new_file_uri(world, nullptr, dir.c_str()));
    const char* uri = node ? lilv_node_as_uri(node.get()) : nullptr;
    return uri != nullptr ? uri : "";
}

// lilv reports what it finds wrong in a manifest on standard error; the
// world that only reads which plugins a bundle describes would report it a
// second time.
class QuietStderr {
public:
    QuietStderr() {
        // Text already buffered must reach the real standard error before the descriptor is
        // switched.
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Without a saved descriptor there would be no way back, so standard error is then left as
        // it is. The switch affects the whole process, other threads included.
        if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
        if (null >= 0) close(null);
    }
    ~QuietStderr() {
        // Flushed while still redirected, so that text buffered in the meantime goes to /dev/null
        // and not to the restored descriptor.
        std::fflush(stderr);
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

// The plugin URIs that the bundle's manifest describes, read in a world of
// their own so that nothing else loaded can hide one.
std::vector<std::string> described_plugins(const std::string& dir) {
    std::vector<std::string> uris;
    const QuietStderr quiet;
    LilvWorld* probe = lilv_world_new();
    if (probe == nullptr) return uris;
    {
        // The inner block frees this node before lilv_world_free, because a lilv node must not
        // outlive its world.
        const NodePtr bundle(lilv_new_file_uri(probe, nullptr, dir.c_str()));
        if (bundle) lilv_world_load_bundle(probe, bundle.get());
        const LilvPlugins* plugins = lilv_world_get_all_plugins(probe);
        LILV_FOREACH (plugins, it, plugins) {
            const char* uri = lilv_node_as_uri(lilv_plugin_get_uri(lilv_plugins_get(plugins, it)));
            // Copied, since the node's text goes away with the probe world.
            if (uri != nullptr) uris.emplace_back(uri);
        }
    }
    lilv_world_free(probe);
    std::sort(uris.begin(), uris.end());
    return uris;
}

// The first of the files `subject`'s rdfs:seeAlso names that lilv must not
// read, as "PATH: REASON", or nothing.
std::optional<std::string> refused_see_also(LilvWorld* world, const LilvNode* subject) {
    const NodePtr see_also(lilv_new_uri(world, LILV_NS_RDFS "seeAlso"));
    const NodesPtr files(lilv_world_find_nodes(world, subject, see_also.get(), nullptr));
    LILV_FOREACH (nodes, f, files.get()) {
        const LilvNode* file = lilv_nodes_get(files.get(), f);
        char* path = lilv_node_is_uri(file) ? lilv_file_uri_parse(lilv_node_as_uri(file), nullptr) : nullptr;
        if (path == nullptr) continue;
        const std::optional<TurtleRefusal> refusal = refuse_turtle_file(path);
        std::optional<std::string> refused;
        if (refusal) refused = refusal_text(path, *refusal);
        lilv_free(path);
        if (refused) return refused;
    }
    return std::nullopt;
}

// lilv reads the data files of every LV2 extension the loaded manifests
// describe (a resource of type lv2:Specification) when the world loads, in
// this process and past any unloading of their bundle: the first of the
// bundle's that lilv must not read.
std::optional<std::string> refused_extension_file(const std::string& dir) {
    std::optional<std::string> refused;
    const QuietStderr quiet;
    LilvWorld* probe = lilv_world_new();
    if (probe == nullptr) return refused;
    {
        const NodePtr bundle(lilv_new_file_uri(probe, nullptr, dir.c_str()));
        if (bundle) lilv_world_load_bundle(probe, bundle.get());
        const NodePtr type(lilv_new_uri(probe, LILV_NS_RDF "type"));
        const NodePtr extension(lilv_new_uri(probe, LV2_CORE__Specification));
        const NodesPtr extensions(lilv_world_find_nodes(probe, nullptr, type.get(), extension.get()));
        LILV_FOREACH (nodes, e, extensions.get()) {
            refused = refused_see_also(probe, lilv_nodes_get(extensions.get(), e));
            if (refused) break;
        }
    }
    lilv_world_free(probe);
    return refused;
}

// An empty result means that the world resolves the URI to no plugin.
std::string bundle_of(LilvWorld* world, const std::string& plugin_uri) {
    const NodePtr node(lilv_new_uri(world, plugin_uri.c_str()));
    if (!node) return {};
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), node.get());
    if (plugin == nullptr) return {};
    const char* uri = lilv_node_as_uri(lilv_plugin_get_bundle_uri(plugin));
    return uri != nullptr ? uri : "";
}

void load_bundle(LilvWorld* world, const std::string& uri) {
    const NodePtr node(lilv_new_uri(world, uri.c_str()));
    if (!node) return;
    lilv_world_load_bundle(world, node.get());
    // What the manifest says about the bundle itself, unless a file of it
    // is one lilv must not read.
    if (const std::optional<std::string> refused = refused_see_also(world, node.get())) {
        std::fputs((*refused + "; the bundle's own description is not read\n").c_str(), stderr);
        return;
    }
    lilv_world_load_resource(world, node.get());
}

void unload_bundle(LilvWorld* world, const std::string& uri) {
    const NodePtr node(lilv_new_uri(world, uri.c_str()));
    if (!node) return;
    // Undoes load_bundle in reverse order.
    lilv_world_unload_resource(world, node.get());
    lilv_world_unload_bundle(world, node.get());
}

// The real path of a folder, or the path as given where it has none.
std::string real_dir(const std::string& dir) {
    char* real = realpath(dir.c_str(), nullptr);
    if (real == nullptr) return dir;
    std::string out(real);
    std::free(real);
    return out;
}

}  // namespace

bool refused_manifest(const std::string& dir) {
    const std::string manifest = dir + "manifest.ttl";
    std::string_view text;
    std::string line;
    if (const std::optional<TurtleRefusal> refusal = refuse_turtle_file(manifest.c_str(), &text)) {
        line = refusal_text(manifest, *refusal) + "; the bundle is not loaded\n";
    } else if (text.find("Specification") != std::string_view::npos) {
        // Only a manifest that can describe an extension is read twice.
        if (const std::optional<std::string> file = refused_extension_file(dir))
            line = *file + "; the bundle " + dir + " is not loaded\n";
    }
    if (line.empty()) return false;
    std::fputs(line.c_str(), stderr);
    return true;
}

// With the working directory /home/u, "x" becomes "/home/u/x/". Links and ".." are not resolved,
// and the path stays relative if getcwd fails.
std::string absolute_dir(std::string_view dir) {
    std::string path(dir);
    if (path.empty() || path.back() != '/') path += '/';
    if (path.front() == '/') return path;
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return path;
    std::string absolute = cwd;
    std::free(cwd);
    // Keeps a working directory of "/" from giving a double slash.
    if (absolute.back() != '/') absolute += '/';
    return absolute + path;
}

void NamedBundles::load_first(LilvWorld* world, const std::vector<std::string>& dirs) {
    for (const std::string& dir : dirs) {
        NamedBundle bundle;
        bundle.dir = dir;
        if (bundle.dir.empty() || bundle.dir.back() != '/') bundle.dir += '/';
        const std::string absolute = absolute_dir(dir);
        bundle.real = real_dir(absolute);
        // "B", "./B" and a link to B are one bundle, loaded once as first named.
        if (find(dir) != nullptr) continue;
        bundle.uri = file_uri(world, absolute);
        if (bundle.uri.empty() || refused_manifest(absolute)) continue;
        bundle.plugins = described_plugins(absolute);
        load_bundle(world, bundle.uri);
        bundles_.push_back(std::move(bundle));
    }
}

void NamedBundles::settle(LilvWorld* world) {
    // Which named bundle describes each URI first; a later one that
    // describes it too makes it a conflict.
    std::vector<const NamedBundle*> reload;
    for (const NamedBundle& bundle : bundles_) {
        for (const std::string& plugin : bundle.plugins) {
            const std::string loaded = bundle_of(world, plugin);
            if (loaded == bundle.uri) continue;
            // Another named bundle holds the URI, so neither copy is unloaded; the second pass
            // records the conflict.
            const bool other_named =
                std::any_of(bundles_.begin(), bundles_.end(), [&](const NamedBundle& b) { return b.uri == loaded; });
            if (other_named) continue;
            // An installed copy of a newer version: lilv took it in place of
            // the named one and unloaded the named bundle.
            if (!loaded.empty()) unload_bundle(world, loaded);
            // A bundle with several replaced plugins is listed once. The pointers hold because
            // bundles_ does not change here.
            if (std::find(reload.begin(), reload.end(), &bundle) == reload.end()) reload.push_back(&bundle);
        }
    }
    // Reloading waits until all the unloading is done, so that no newer copy still due to go can
    // displace a named one again.
    for (const NamedBundle* bundle : reload) load_bundle(world, bundle->uri);

    conflicts_.clear();
    for (const NamedBundle& bundle : bundles_) {
        for (const std::string& plugin : bundle.plugins) {
            // One record for each URI: if bundles A and B both describe X and A is loaded, A
            // passes and B adds {X, B, A}.
            if (conflict(plugin) != nullptr) continue;
            const std::string loaded = bundle_of(world, plugin);
            if (loaded != bundle.uri) conflicts_.push_back({plugin, bundle.uri, loaded});
        }
    }
}

void NamedBundles::unload(LilvWorld* world) {
    for (const NamedBundle& bundle : bundles_) unload_bundle(world, bundle.uri);
    // Pointers obtained from find() or conflict() dangle from here on.
    bundles_.clear();
    conflicts_.clear();
}

std::vector<std::string> NamedBundles::describing(std::string_view plugin_uri) const {
    std::vector<std::string> dirs;
    for (const NamedBundle& bundle : bundles_) {
        if (std::find(bundle.plugins.begin(), bundle.plugins.end(), plugin_uri) != bundle.plugins.end())
            dirs.push_back(bundle.dir);
    }
    return dirs;
}

const NamedBundle* NamedBundles::find(std::string_view dir) const {
    const std::string real = real_dir(absolute_dir(dir));
    for (const NamedBundle& bundle : bundles_) {
        if (bundle.real == real) return &bundle;
    }
    return nullptr;
}

const NamedBundles::Conflict* NamedBundles::conflict(std::string_view plugin_uri) const {
    for (const Conflict& c : conflicts_) {
        if (c.plugin == plugin_uri) return &c;
    }
    return nullptr;
}

}  // namespace vetter
