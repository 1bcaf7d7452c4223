#include "summary.h"

#include <algorithm>
#include <tuple>

#include "render.h"

namespace vetter {

void RunSummary::add(const PluginRecord& plugin) {
    ++plugins;
    // A URI left when a signal stopped the run neither passed nor failed.
    if (plugin.pass) {
        ++passed;
    } else if (plugin.state == PluginState::NOT_CHECKED) {
        ++not_checked;
    } else {
        ++failed;
    }
    // A call that ran out of time is told by its crash record; the child
    // that made it was stopped, not crashed.
    const bool out_of_time = plugin.crash && plugin.crash->how.starts_with("was stopped");
    if (plugin.state == PluginState::TIMED_OUT || out_of_time) {
        ++stopped;
    } else if (plugin.state == PluginState::CRASHED || plugin.state == PluginState::KILLED) {
        ++crashed;
    }
    for (const SubjectRecord& subject : plugin.subjects) {
        for (const OutcomeRecord& outcome : subject.outcomes) {
            if (!outcome.shown || outcome.status == Status::PASS || outcome.status == Status::SKIP) continue;
            count(outcome.test, outcome.level);
        }
    }
    // The text report's entry for the crash.
    if (plugin.crash) count(CRASH_TEST, LEVEL_FAIL);
}

void RunSummary::count(const std::string& test, uint32_t level) {
    const auto same = [&](const FindingCount& c) { return c.test == test && c.level == level; };
    auto it = std::find_if(counts_.begin(), counts_.end(), same);
    // Inserting may move the elements, so the iterator is taken anew from insert().
    if (it == counts_.end()) it = counts_.insert(counts_.end(), FindingCount{test, level, 0});
    ++it->count;
}

std::vector<FindingCount> RunSummary::findings() const {
    std::vector<FindingCount> sorted = counts_;
    std::sort(sorted.begin(), sorted.end(), [](const FindingCount& a, const FindingCount& b) {
        // Only the counts are swapped, so they fall while names and levels rise: B 5, A 2, C 2. No
        // two entries share test and level, so the order is fully determined.
        return std::tie(b.count, a.test, a.level) < std::tie(a.count, b.test, b.level);
    });
    return sorted;
}

std::string summary_line(const RunSummary& summary) {
    // Appended piece by piece, as subject_name does, for GCC 12 at -O3.
    std::string line = std::to_string(summary.plugins);
    line += summary.plugins == 1 ? " plugin URI checked: " : " plugin URIs checked: ";
    const auto count = [&line](std::size_t n, const char* what) {
        line += std::to_string(n);
        line += what;
    };
    count(summary.passed, " passed, ");
    count(summary.failed, " failed, ");
    count(summary.crashed, " crashed, ");
    count(summary.stopped, " stopped");
    if (summary.not_checked > 0) {
        line += ", ";
        count(summary.not_checked, " not checked");
    }
    const std::vector<FindingCount> findings = summary.findings();
    for (std::size_t i = 0; i < findings.size() && i < 3; ++i) {
        line += i == 0 ? "; most frequent findings: " : ", ";
        line += findings[i].test;
        line += " (";
        line += level_name(findings[i].level);
        line += ") ";
        line += std::to_string(findings[i].count);
    }
    return line;
}

}  // namespace vetter
