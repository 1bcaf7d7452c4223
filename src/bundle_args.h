// Plugin arguments that name a bundle directory: every plugin the bundle
// describes is checked in its place, in URI order, among the URIs given.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "bundles.h"

namespace vetter {

// The arguments that name an existing directory, in command-line order.
std::vector<std::string> bundle_arguments(std::span<char* const> args);

// The plugin URIs to check, in command-line order.
class PluginArguments {
public:
    // Each bundle argument becomes the URIs of the plugins it describes; one
    // that describes none stays, and resolves to no plugin.
    PluginArguments(std::span<char* const> args, const NamedBundles& named);
    PluginArguments(const PluginArguments&) = delete;
    PluginArguments& operator=(const PluginArguments&) = delete;

    std::span<char* const> uris() const { return pointers_; }

private:
    std::vector<std::string> uris_;
    std::vector<char*> pointers_;  // into uris_
};

// Whether the text begins with a URI scheme ("urn:", "http:").
bool has_scheme(const std::string& text);

// The line on standard error for an argument that resolves to no plugin.
std::string unresolved_line(const std::string& arg, std::size_t plugins_loaded);

}  // namespace vetter
