/*
 * Turns the result enumerations into the fixed words that reports use for them. Neither switch has
 * a default, and each handles every enumerator, so the return after it is reached only by a value
 * outside the enumeration, such as a bad integer cast to it.
 */
#include "records.h"

namespace vetter {

const char* status_label(Status status) {
    switch (status) {
    case Status::PASS: return "PASS";
    case Status::SKIP: return "SKIP";
    case Status::NOTE: return "NOTE";
    case Status::WARN: return "WARN";
    case Status::FAIL: return "FAIL";
    }
    return "FAIL";
}

const char* plugin_state_name(PluginState state) {
    switch (state) {
    case PluginState::CHECKED: return "checked";
    case PluginState::UNRESOLVED: return "unresolved";
    case PluginState::CRASHED: return "crashed";
    case PluginState::TIMED_OUT: return "timed_out";
    case PluginState::KILLED: return "killed";
    case PluginState::NOT_STARTED: return "not_started";
    case PluginState::NO_REPORT: return "no_report";
    case PluginState::CONFLICT: return "conflict";
    case PluginState::NOT_CHECKED: return "not_checked";
    }
    return "checked";
}

}  // namespace vetter
