// The status line of a long run: "[412/665] <uri>" on standard error when it
// is a terminal, rewritten in place as each plugin URI begins, taken away
// before anything else is written and at the end, as build tools do.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace vetter {

class Progress {
public:
    // Shown only for more than one URI and when `to` is a terminal.
    void start(std::FILE* to, std::size_t total);
    // The next plugin URI begins.
    void next(const std::string& uri);
    // Takes the line away; draw() puts it back.
    void clear();
    void draw();
    bool on() const { return to_ != nullptr; }

private:
    std::FILE* to_ = nullptr;
    std::size_t total_ = 0;
    std::size_t done_ = 0;
    std::string line_;
    bool drawn_ = false;
};

}  // namespace vetter
