#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "render.h"

namespace vetter {
namespace {

// The terminal's width, so that the line never wraps (a wrapped line can no
// longer be rewritten with a carriage return).
std::size_t columns(std::FILE* to) {
    winsize size{};
    if (ioctl(fileno(to), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

void Progress::start(std::FILE* to, std::size_t total) {
    to_ = total > 1 && isatty(fileno(to)) != 0 ? to : nullptr;
    total_ = total;
    done_ = 0;
}

void Progress::next(const std::string& uri) {
    if (to_ == nullptr) return;
    ++done_;
    // Appended piece by piece: GCC 12 at -O3 misreads a chain of operator+
    // beginning with a literal as overlapping copies.
    std::string line = "[";
    line += std::to_string(done_);
    line += '/';
    line += std::to_string(total_);
    line += "] <";
    line += one_line(uri);
    line += '>';
    line_ = std::move(line);
    const std::size_t width = columns(to_);
    if (line_.size() >= width) line_.resize(width - 1);
    draw();
}

void Progress::clear() {
    if (to_ == nullptr || !drawn_) return;
    std::fputs("\r\033[K", to_);
    std::fflush(to_);
    drawn_ = false;
}

void Progress::draw() {
    if (to_ == nullptr || line_.empty()) return;
    std::fputs("\r\033[K", to_);
    std::fputs(line_.c_str(), to_);
    std::fflush(to_);
    drawn_ = true;
}

}  // namespace vetter
