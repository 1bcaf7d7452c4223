// Which files are read as Turtle, by vetter's own reader and by lilv: only
// regular files (after links) of a bounded size whose nesting serd's
// recursive reader can follow on a thread's stack. A FIFO or a device would
// be read without end or wait for a writer for ever, and brackets nested
// deep enough overflow the stack of whichever process reads them; a bundle
// must cost its own report, never the run.
#pragma once

#include <lilv/lilv.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vetter {

inline constexpr std::size_t TURTLE_FILE_LIMIT_MB = 64;
inline constexpr std::size_t TURTLE_FILE_LIMIT = TURTLE_FILE_LIMIT_MB << 20;
// Far deeper than any description nests, far shallower than what serd's
// recursion needs a thread's stack for.
inline constexpr unsigned TURTLE_NESTING_LIMIT = 256;

// Opens `path` to be read as Turtle, without waiting for a writer: the
// descriptor and size of a regular file within the limit, or -1 with either
// `refusal` set ("not a regular file", "larger than 64 MB") or errno.
struct TurtleOpen {
    int fd = -1;
    std::size_t size = 0;
    std::optional<std::string> refusal;
    int error = 0;
};
TurtleOpen open_turtle_file(const char* path);

// The line and column (from 1, in bytes) of an offset into a text.
struct TextPlace {
    uint32_t line = 1;
    uint32_t column = 1;
};
TextPlace place_in(std::string_view text, std::size_t offset);

// The message for text whose brackets nest past the limit.
std::string nesting_refusal();

// Why a file is not read; the place in its text where that is the reason.
struct TurtleRefusal {
    std::string reason;  // "not a regular file", "nested deeper than 256 levels", ...
    uint32_t line = 0;   // 0 unless the text is the reason
    uint32_t column = 0;
};
// Why lilv must not be handed the file at `path`; nothing when it may be
// read, or when it cannot be opened at all, which lilv reports itself. With
// `text`, a file that may be read is lent there, until the next call.
std::optional<TurtleRefusal> refuse_turtle_file(const char* path, std::string_view* text = nullptr);
// "PATH: REASON", or "PATH:LINE:COLUMN: REASON".
std::string refusal_text(std::string_view path, const TurtleRefusal& refusal);

// The files lilv reads when a plugin's data is first asked for: every
// rdfs:seeAlso of it that the loaded manifests name (file: URIs).
std::vector<std::string> plugin_data_files(const LilvPlugin* plugin);
// Whether lilv must not be asked for the plugin's data, since one of those
// files is refused.
bool plugin_data_refused(const LilvPlugin* plugin);

}  // namespace vetter
