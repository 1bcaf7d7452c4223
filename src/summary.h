// What a whole run came to: how many plugin URIs passed, failed, crashed and
// were stopped, and how often each finding was reported, by test and level.
// The line on standard error and the JSON summary are made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "records.h"

namespace vetter {

struct FindingCount {
    std::string test;
    uint32_t level = 0;
    std::size_t count = 0;
};

struct RunSummary {
    std::size_t plugins = 0;
    std::size_t passed = 0;
    std::size_t failed = 0;       // not passed, and not left unchecked
    std::size_t crashed = 0;      // crashed, or its child was killed by a signal
    std::size_t stopped = 0;      // stopped after --timeout
    std::size_t not_checked = 0;  // left when a signal stopped the run

    // Adds a plugin URI's record: its outcome, and every finding the text
    // report shows for it (a SKIP is excused, and not counted).
    void add(const PluginRecord& plugin);
    // Most frequent first; equal counts in the order of test name and level.
    std::vector<FindingCount> findings() const;

private:
    void count(const std::string& test, uint32_t level);

    std::vector<FindingCount> counts_;
};

// "3 plugin URIs checked: 1 passed, 2 failed, 1 crashed, 0 stopped; most
// frequent findings: Plugin Name (fail) 2, ..." with at most three findings,
// and ", 1 not checked" after "stopped" when a signal stopped the run first.
std::string summary_line(const RunSummary& summary);

}  // namespace vetter
