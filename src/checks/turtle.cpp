// The Turtle table: each error serd met in the bundle's files that describe
// the plugin is a failure of the plugin, at the place serd names. Only
// errors make entries, so the report of a bundle without any is as before.
#include <string>
#include <utility>

#include "checks/subjects.h"
#include "turtle_index.h"

namespace vetter {

namespace {

constexpr Finding TURTLE_ERROR{
    LEVEL_FAIL, 0, "Turtle error at %s", "https://www.w3.org/TR/turtle/",
    "lilv reads a file only up to its first error, and a plugin whose data file has one can fail to verify and "
    "to instantiate: fix the Turtle first."};

constexpr const Finding* TURTLE_FINDINGS[] = {&TURTLE_ERROR};

// "file.ttl:17:26: bad verb", the file relative to the bundle.
Verdict check_turtle(const TurtleErrorSubject& s) {
    if (s.error == nullptr) return nullptr;
    std::string place = s.turtle.shown_path(s.error->at);
    if (s.error->at.line != 0) {
        place.push_back(':');
        place += std::to_string(s.error->at.line);
        place.push_back(':');
        place += std::to_string(s.error->at.column);
    }
    place += ": ";
    place += s.error->message;
    return {&TURTLE_ERROR, std::move(place)};
}

}  // namespace

constexpr TestItem TURTLE_TESTS[] = {
    {"Plugin Turtle", check_turtle, TURTLE_FINDINGS},
};
static_assert(all_take<TurtleErrorSubject>(TURTLE_TESTS));

const std::span<const TestItem> turtle_tests = TURTLE_TESTS;

}  // namespace vetter
