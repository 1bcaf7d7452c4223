/*
 * Decides, before lilv parses a file, whether its kind, size or bracket nesting rules it out.
 * open_turtle_file judges the opened descriptor rather than the path, so what was checked is what
 * gets read. refuse_turtle_file takes that descriptor, reads the text, scans its nesting and has
 * place_in turn the offending offset into a line and column. plugin_data_refused runs the same
 * check over the files of one plugin and stops at the first refusal. The text buffer is shared by
 * all calls, so calls must not overlap between threads.
 */
#include "turtle_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "turtle_index.h"

namespace vetter {

TurtleOpen open_turtle_file(const char* path) {
    TurtleOpen opened;
    // A FIFO's open would wait for a writer; what is opened is read only
    // once fstat has said it is a regular file.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        opened.error = errno;
        return opened;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved before the close below, which may set errno itself.
        opened.error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        opened.refusal = "not a regular file";
    } else if (static_cast<std::size_t>(st.st_size) > TURTLE_FILE_LIMIT) {
        opened.refusal = "larger than " + std::to_string(TURTLE_FILE_LIMIT_MB) + " MB";
    } else {
        // Reads of a regular file never wait, so the flag may stay.
        opened.fd = fd;
        opened.size = static_cast<std::size_t>(st.st_size);
        return opened;
    }
    ::close(fd);
    return opened;
}

TextPlace place_in(std::string_view text, std::size_t offset) {
    TextPlace place;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        ++place.line;
        line_start = i + 1;
    }
    // In "ab\ncd", offset 4 meets the newline at 2, so the line starts at 3 and the column is 4 -
    // 3 + 1 = 2. A newline at the offset itself still belongs to the line it ends.
    place.column = static_cast<uint32_t>(offset - line_start + 1);
    return place;
}

std::string nesting_refusal() { return "nested deeper than " + std::to_string(TURTLE_NESTING_LIMIT) + " levels"; }

std::optional<TurtleRefusal> refuse_turtle_file(const char* path, std::string_view* text_out) {
    if (text_out != nullptr) *text_out = {};
    const TurtleOpen opened = open_turtle_file(path);
    // Tested before the descriptor: a refusal also leaves fd at -1, and would otherwise pass for a
    // file that could not be opened.
    if (opened.refusal) return TurtleRefusal{*opened.refusal};
    if (opened.fd < 0) return std::nullopt;
    // Brackets need a byte a level: a smaller file cannot pass the limit.
    if (opened.size <= TURTLE_NESTING_LIMIT && text_out == nullptr) {
        ::close(opened.fd);
        return std::nullopt;
    }
    // One buffer for every file: the parent asks this of every manifest on
    // the search path.
    static std::string text;
    text.resize(opened.size);
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(opened.fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file has shrunk since fstat, so the view below is bounded by what was
        // read, not by the size.
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(opened.fd);
    const std::string_view read(text.data(), used);
    // Gives the offset of the bracket that opens level 257; 256 open levels still pass.
    const std::optional<std::size_t> at = turtle_nesting_passes(read, TURTLE_NESTING_LIMIT);
    if (!at) {
        if (text_out != nullptr) *text_out = read;
        return std::nullopt;
    }
    const TextPlace place = place_in(read, *at);
    return TurtleRefusal{nesting_refusal(), place.line, place.column};
}

std::string refusal_text(std::string_view path, const TurtleRefusal& refusal) {
    std::string text(path);
    if (refusal.line != 0) {
        text += ':';
        text += std::to_string(refusal.line);
        text += ':';
        text += std::to_string(refusal.column);
    }
    text += ": ";
    text += refusal.reason;
    return text;
}

std::vector<std::string> plugin_data_files(const LilvPlugin* plugin) {
    std::vector<std::string> files;
    // The plugin keeps this collection, so it is not freed here; the strings returned are copies.
    const LilvNodes* uris = lilv_plugin_get_data_uris(plugin);
    LILV_FOREACH (nodes, it, uris) {
        const char* uri = lilv_node_as_uri(lilv_nodes_get(uris, it));
        if (uri != nullptr) files.emplace_back(uri);
    }
    return files;
}

bool plugin_data_refused(const LilvPlugin* plugin) {
    for (const std::string& uri : plugin_data_files(plugin)) {
        char* path = lilv_file_uri_parse(uri.c_str(), nullptr);
        // A URI that yields no local path has no file to check, and does not count as refused.
        if (path == nullptr) continue;
        const bool refused = refuse_turtle_file(path).has_value();
        lilv_free(path);
        if (refused) return true;
    }
    return false;
}

}  // namespace vetter
