// What a --jobs child hands to its parent: the events of its plugin's record
// as the runner made them, so that the parent renders them as if it had run
// the check itself, and a child that dies midway still leaves what it made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"

namespace vetter {

struct ChildEvent {
    enum class Kind { BEGIN, SUBJECT, END };
    Kind kind = Kind::BEGIN;
    // How many bytes the plugin had written to the child's standard output
    // before the event, so that the parent puts them where they belong.
    uint64_t chatter = 0;
    PluginRecord plugin;    // BEGIN, END: the record without its subjects
    SubjectRecord subject;  // SUBJECT
};

// An event: a SUBJECT carries the subject, BEGIN and END the plugin's record
// without its subjects.
std::string serialise_event(ChildEvent::Kind kind, uint64_t chatter, const PluginRecord& plugin,
                            const SubjectRecord* subject = nullptr);
// Every whole event of the text, in order, up to the first that is cut short
// or damaged.
std::vector<ChildEvent> parse_events(std::string_view text);

// One plugin's whole record, and back; nothing when the text is not a whole
// record.
std::string serialise_plugin(const PluginRecord& plugin);
std::optional<PluginRecord> parse_plugin(std::string_view text);

}  // namespace vetter
