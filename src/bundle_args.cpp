/*
 * Turns the command line's plugin arguments into the URIs to check, and words the message for one
 * that resolves to nothing. Directories are picked out first so that their bundles can be loaded;
 * PluginArguments then needs the filled NamedBundles to replace each directory by its plugins'
 * URIs.
 */
#include "bundle_args.h"

#include <sys/stat.h>

#include <cctype>

namespace vetter {
namespace {

bool is_directory(const char* path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a directory counts; a path that cannot be read
    // does not.
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A scheme is a letter, then letters, digits, '+', '-' or '.', then ':'.
bool has_scheme(const std::string& text) {
    // "urn:x" passes at its colon, "my_dir:x" fails at '_', and "plugin" runs out without a colon.
    // The casts matter because isalpha is undefined for negative char values.
    if (text.empty() || std::isalpha(static_cast<unsigned char>(text[0])) == 0) return false;
    for (const char c : text) {
        if (c == ':') return true;
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

std::vector<std::string> bundle_arguments(std::span<char* const> args) {
    std::vector<std::string> dirs;
    for (const char* arg : args) {
        if (is_directory(arg)) dirs.emplace_back(arg);
    }
    return dirs;
}

PluginArguments::PluginArguments(std::span<char* const> args, const NamedBundles& named) {
    for (const char* arg : args) {
        const NamedBundle* bundle = is_directory(arg) ? named.find(arg) : nullptr;
        if (bundle != nullptr && !bundle->plugins.empty()) {
            uris_.insert(uris_.end(), bundle->plugins.begin(), bundle->plugins.end());
        } else {
            uris_.emplace_back(arg);
        }
    }
    // Pointers are taken only once uris_ is complete, since growing it could move the strings they
    // point into.
    pointers_.reserve(uris_.size());
    for (std::string& uri : uris_) pointers_.push_back(uri.data());
}

std::string unresolved_line(const std::string& arg, std::size_t plugins_loaded) {
    // Appended piece by piece, as subject_name does, for GCC 12 at -O3.
    std::string line;
    if (is_directory(arg.c_str())) {
        line.append(arg).append(": the bundle describes no plugin");
    } else if (!has_scheme(arg)) {
        line.append("`").append(arg).append("': neither a bundle directory nor a plugin URI");
    } else {
        line.append("<").append(arg).append(">: no loaded plugin has this URI");
    }
    line += " (";
    line += std::to_string(plugins_loaded);
    line += plugins_loaded == 1 ? " plugin loaded)" : " plugins loaded)";
    return line;
}

}  // namespace vetter
