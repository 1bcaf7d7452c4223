// The bundles the user names, with -I or as plugin arguments, and the rule
// that their plugins are the ones checked: a plugin that a named bundle
// describes wins over an installed plugin with the same URI, whatever
// versions the two declare; a URI that two named bundles describe is not
// checked at all, since neither copy is the one the user meant.
#pragma once

#include <lilv/lilv.h>

#include <string>
#include <string_view>
#include <vector>

namespace vetter {

struct NamedBundle {
    std::string dir;                   // as named, ending in '/'
    std::string uri;                   // the file URI of its absolute path, ending in '/'
    std::string real;                  // its real path, which tells two names of one folder
    std::vector<std::string> plugins;  // the plugin URIs it describes, in URI order
};

class NamedBundles {
public:
    // Reads which plugins each directory describes, in a world of its own,
    // and loads the directories into `world`; before lilv_world_load_all, so
    // that where versions are equal lilv keeps the first copy it found.
    void load_first(LilvWorld* world, const std::vector<std::string>& dirs);
    // After lilv_world_load_all: where lilv replaced a named copy by an
    // installed one of a newer version (unloading the named bundle with it),
    // the installed bundle is unloaded and the named one loaded again.
    void settle(LilvWorld* world);
    // Unloads every named bundle; the world stays usable.
    void unload(LilvWorld* world);

    // The bundle named by `dir` or by another name of its folder (with or
    // without a '/', "./" or links), or null.
    const NamedBundle* find(std::string_view dir) const;
    // The directories, as named, of the bundles that describe a plugin.
    std::vector<std::string> describing(std::string_view plugin_uri) const;
    // A URI that a named bundle describes but that lilv resolves to another
    // bundle's plugin.
    struct Conflict {
        std::string plugin;
        std::string named;   // the bundle URI of the copy the user named
        std::string loaded;  // the bundle URI of the copy lilv loaded
    };
    const Conflict* conflict(std::string_view plugin_uri) const;

private:
    std::vector<NamedBundle> bundles_;
    std::vector<Conflict> conflicts_;
};

// Whether lilv must not read the manifest of the bundle folder `dir` (ending
// in '/'); when so, a line on standard error says why.
bool refused_manifest(const std::string& dir);

// The absolute form of a directory path, ending in '/'.
std::string absolute_dir(std::string_view dir);

}  // namespace vetter
