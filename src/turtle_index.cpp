#include "turtle_index.h"

#include <fcntl.h>
#include <lv2/core/lv2.h>
#include <lv2/ui/ui.h>
#include <serd/serd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <new>
#include <unordered_map>
#include <utility>

#include "turtle_file.h"
#include "vocab.h"

namespace vetter {
namespace {

constexpr const char* RDFS_SEE_ALSO = NS_RDFS "seeAlso";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

constexpr uint32_t NONE = UINT32_MAX;
// What the reader takes a literal for, which has no node.
constexpr uint32_t LITERAL = UINT32_MAX - 1;

const char* chars(const uint8_t* text) { return reinterpret_cast<const char*>(text); }
const uint8_t* bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

std::string_view node_text(const SerdNode* node) { return {chars(node->buf), node->n_bytes}; }

// A file: URI's path; empty for any other URI.
std::string uri_path(std::string_view uri) {
    if (!uri.starts_with("file:")) return {};
    const std::string text(uri);
    uint8_t* path = serd_file_uri_parse(bytes(text.c_str()), nullptr);
    if (path == nullptr) return {};
    std::string out(chars(path));
    serd_free(path);
    return out;
}

// The real path of a directory, ending in '/'; empty when there is none.
std::string real_dir(const std::string& dir) {
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string out(real);
    std::free(real);
    if (!out.ends_with('/')) out += '/';
    return out;
}

// Where a file is named: the real path of the folder that holds it, and the
// name in it. A link in the bundle to a file elsewhere (a device, say) is
// still the bundle's file; a folder reached through a link or "./" is the
// folder it is.
std::string real_place(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    const std::string dir = real_dir(path.substr(0, slash + 1));
    return dir.empty() ? path : dir + path.substr(slash + 1);
}

// Blocks of memory straight from mmap, released with munmap: the heap never
// sees them.
class MappedMemory final : public std::pmr::memory_resource {
public:
    static std::size_t rounded(std::size_t bytes) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        return (bytes + page - 1) / page * page;
    }
    static void* map(std::size_t bytes) {
        void* block = ::mmap(nullptr, rounded(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        return block;
    }
    static void unmap(void* block, std::size_t bytes) { ::munmap(block, rounded(bytes)); }

private:
    void* do_allocate(std::size_t bytes, std::size_t) override { return map(bytes); }
    void do_deallocate(void* block, std::size_t bytes, std::size_t) override { unmap(block, bytes); }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

MappedMemory& mapped_memory() {
    static MappedMemory memory;
    return memory;
}

// The whole file, or errno, or why it is not read.
struct FileText {
    std::string_view text;
    int error = 0;
    std::optional<std::string> refusal;
};

// ---- Where the nodes of a statement are written.
//
// serd says nothing about positions, but it reads its input one byte at a
// time from the function we give it, so at each statement we know how far it
// has read: one byte past the statement's object. The text between the
// previous event and this one holds the statement's own tokens, its subject
// (when it starts a description), its predicate (unless it continues a list
// of objects) and its object, between separators and comments.

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes a name or a number cannot go on over.
constexpr std::array<bool, 256> WORD_ENDS = [] {
    std::array<bool, 256> ends{};
    for (const char c : std::string_view(" \t\n\r<>\"'[](){},;#")) ends[static_cast<unsigned char>(c)] = true;
    return ends;
}();

bool ends_word(char c) { return WORD_ENDS[static_cast<unsigned char>(c)]; }

// Where the first `c` at or after `i` is, or `end`.
std::size_t find_byte(std::string_view text, std::size_t i, std::size_t end, char c) {
    if (i >= end) return end;
    const void* at = std::memchr(text.data() + i, c, end - i);
    return at != nullptr ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : end;
}

std::size_t skip_iri(std::string_view text, std::size_t i, std::size_t end) {
    return std::min(find_byte(text, i, end, '>') + 1, end);
}

std::size_t skip_word(std::string_view text, std::size_t i, std::size_t end) {
    while (i < end && !ends_word(text[i])) {
        // A '.' inside a name or a number belongs to it; one that a name
        // cannot go on after ends the statement.
        if (text[i] == '.' && (i + 1 >= end || ends_word(text[i + 1]) || text[i + 1] == '.')) break;
        ++i;
    }
    return i;
}

std::size_t skip_string(std::string_view text, std::size_t i, std::size_t end) {
    const char quote = text[i];
    const bool long_form = i + 2 < end && text[i + 1] == quote && text[i + 2] == quote;
    i += long_form ? 3 : 1;
    while (i < end) {
        const char c = text[i];
        if (c == '\\') {
            i += 2;
            continue;
        }
        if (c == quote) {
            if (!long_form) return i + 1;
            if (i + 2 < end && text[i + 1] == quote && text[i + 2] == quote) return i + 3;
        }
        if (c == '\n' && !long_form) return i;
        ++i;
    }
    return end;
}

// A literal's language tag or datatype.
std::size_t skip_literal_suffix(std::string_view text, std::size_t i, std::size_t end) {
    if (i < end && text[i] == '@') return skip_word(text, i + 1, end);
    if (i + 1 < end && text[i] == '^' && text[i + 1] == '^') {
        i += 2;
        if (i < end && text[i] == '<') return skip_iri(text, i, end);
        return skip_word(text, i, end);
    }
    return i;
}

// Where the last three tokens between `begin` and `end` start: those of the
// statement's subject, predicate and object, as far as they are there.
struct LastTokens {
    std::array<std::size_t, 3> starts{};  // the oldest first
    std::size_t count = 0;                // up to 3

    void push(std::size_t at) {
        if (count == starts.size()) {
            starts[0] = starts[1];
            starts[1] = starts[2];
            starts[2] = at;
        } else {
            starts[count++] = at;
        }
    }
    // The n-th token from the end (1: the last), or `otherwise`.
    std::size_t back(std::size_t n, std::size_t otherwise) const { return count >= n ? starts[count - n] : otherwise; }
};

LastTokens last_tokens(std::string_view text, std::size_t begin, std::size_t end) {
    LastTokens tokens;
    std::size_t i = begin;
    while (i < end) {
        const char c = text[i];
        if (is_space(c) || c == ';' || c == ',' || c == '.' || c == ']' || c == ')') {
            ++i;
            continue;
        }
        if (c == '#') {
            i = find_byte(text, i, end, '\n');
            continue;
        }
        tokens.push(i);
        if (c == '<') {
            i = skip_iri(text, i, end);
        } else if (c == '"' || c == '\'') {
            i = skip_literal_suffix(text, skip_string(text, i, end), end);
        } else if (c == '[') {
            // "[]" is one node.
            std::size_t j = i + 1;
            while (j < end && is_space(text[j])) ++j;
            i = j < end && text[j] == ']' ? j + 1 : i + 1;
        } else {
            const std::size_t next = skip_word(text, i, end);
            i = next > i ? next : i + 1;
        }
    }
    return tokens;
}

// Per node text: where its statements as subject are, and the first that
// names it as object.
struct IndexNode {
    std::string_view text;
    uint32_t first = NONE;  // statements with it as subject, linked through `next`
    uint32_t last = NONE;
    uint32_t named = NONE;  // the first statement with it as object
};

struct IndexLink {
    uint32_t predicate = NONE;  // a node
    uint32_t next = NONE;       // the next statement about the same subject
};

}  // namespace

namespace {

// The bytes that can change how deep the text nests, or start what hides
// brackets.
constexpr std::array<bool, 256> NESTING_BYTES = [] {
    std::array<bool, 256> marks{};
    for (const char c : std::string_view("#<\"'[]()")) marks[static_cast<unsigned char>(c)] = true;
    return marks;
}();

}  // namespace

std::optional<std::size_t> turtle_nesting_passes(std::string_view text, unsigned limit) {
    const std::size_t end = text.size();
    std::size_t depth = 0;
    std::size_t i = 0;
    while (i < end) {
        while (i < end && !NESTING_BYTES[static_cast<unsigned char>(text[i])]) ++i;
        if (i == end) break;
        const char c = text[i];
        if (c == '#') {
            i = find_byte(text, i, end, '\n');
        } else if (c == '<') {
            i = skip_iri(text, i, end);
        } else if (c == '"' || c == '\'') {
            i = skip_string(text, i, end);
        } else {
            if (c == '[' || c == '(') {
                if (++depth > limit) return i;
            } else if ((c == ']' || c == ')') && depth > 0) {
                --depth;
            }
            ++i;
        }
    }
    return std::nullopt;
}

// Everything the index holds, in the first block of its own memory.
struct TurtleIndex::Data {
    static constexpr std::size_t FIRST_BLOCK = std::size_t{256} * 1024;

    explicit Data(std::size_t block_size)
        : memory(reinterpret_cast<char*>(this) + sizeof(Data), block_size - sizeof(Data), &mapped_memory()) {}

    std::pmr::monotonic_buffer_resource memory;
    std::string_view bundle_uri;        // with a trailing '/', or empty
    std::string_view bundle_path;       // with a trailing '/', or empty
    std::string_view real_bundle_path;  // the same by its real path, or empty
    std::pmr::vector<TurtleFile> files{&memory};
    std::pmr::vector<std::string_view> real_paths{&memory};  // per file read from disk (see real_place)
    bool refused = false;
    std::pmr::vector<TurtleError> errors{&memory};
    std::pmr::vector<TurtleStatement> statements{&memory};
    std::pmr::vector<IndexLink> links{&memory};  // one per statement
    std::pmr::vector<IndexNode> nodes{&memory};
    std::pmr::unordered_map<std::string_view, uint32_t> ids{&memory};

    static Data* make() {
        void* block = MappedMemory::map(FIRST_BLOCK);
        return new (block) Data(FIRST_BLOCK);
    }

    std::string_view copy(std::string_view text) {
        if (text.empty()) return {};
        auto* out = static_cast<char*>(memory.allocate(text.size(), 1));
        std::memcpy(out, text.data(), text.size());
        return {out, text.size()};
    }

    // The node of a text, made on first use.
    uint32_t intern(std::string_view text) {
        const auto it = ids.find(text);
        if (it != ids.end()) return it->second;
        const auto id = static_cast<uint32_t>(nodes.size());
        const std::string_view kept = copy(text);
        nodes.push_back({kept, NONE, NONE, NONE});
        ids.emplace(kept, id);
        return id;
    }

    uint32_t id(std::string_view text) const {
        const auto it = ids.find(text);
        return it != ids.end() ? it->second : NONE;
    }

    void add(const TurtleStatement& statement, uint32_t subject, uint32_t predicate, uint32_t object) {
        const auto at = static_cast<uint32_t>(statements.size());
        statements.push_back(statement);
        links.push_back({predicate, NONE});
        IndexNode& s = nodes[subject];
        if (s.first == NONE) {
            s.first = at;
        } else {
            links[s.last].next = at;
        }
        s.last = at;
        if (object != NONE && nodes[object].named == NONE) nodes[object].named = at;
    }

    uint32_t add_file(std::string_view uri, const std::string& path);
    void read_file(const Named& named);
    // A file lilv reads that the index does not: refused, or nothing.
    void check_unread(const Named& named);
    // An error of a file that is not read, which lilv must not read either.
    void refuse(const TurtlePosition& at, const std::string& message);
    bool inside_bundle(std::string_view uri) const;

    // Relative to the bundle when the file lies inside it, as named or by
    // its real place; else absolute.
    std::string shown_path(uint32_t file) const {
        const std::string_view path = files[file].path;
        if (!bundle_path.empty() && path.starts_with(bundle_path)) return std::string(path.substr(bundle_path.size()));
        if (file < real_paths.size() && !real_bundle_path.empty() && real_paths[file].starts_with(real_bundle_path))
            return std::string(real_paths[file].substr(real_bundle_path.size()));
        return std::string(path);
    }

    FileText slurp(std::string_view path) {
        const std::string name(path);
        TurtleOpen opened = open_turtle_file(name.c_str());
        if (opened.fd < 0) return {{}, opened.error, std::move(opened.refusal)};
        const int fd = opened.fd;
        // As much as fstat said the file holds, which is within the limit:
        // what it grows by meanwhile is not read.
        const std::size_t capacity = std::max<std::size_t>(opened.size, 1);
        auto* text = static_cast<char*>(memory.allocate(capacity, 1));
        std::size_t used = 0;
        while (used < capacity) {
            const ssize_t n = ::read(fd, text + used, capacity - used);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                ::close(fd);
                return {{}, error, std::nullopt};
            }
            if (n == 0) break;
            used += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return {{text, used}, 0, std::nullopt};
    }
};

void TurtleIndex::Release::operator()(Data* data) const {
    data->~Data();
    MappedMemory::unmap(data, Data::FIRST_BLOCK);
}

TurtleIndex::TurtleIndex() = default;
TurtleIndex::~TurtleIndex() = default;
TurtleIndex::TurtleIndex(TurtleIndex&&) noexcept = default;
TurtleIndex& TurtleIndex::operator=(TurtleIndex&&) noexcept = default;

// Reads one file into the index.
class TurtleIndex::Reader {
public:
    Reader(Data& data, uint32_t file, std::string_view text)
        : data_(data), file_(file), text_(text), uris_(&data.memory), curies_(&data.memory) {
        const std::string uri(data_.files[file_].uri);
        const SerdNode base = serd_node_from_string(SERD_URI, bytes(uri.c_str()));
        env_ = serd_env_new(&base);
        blank_prefix_.push_back('f');
        blank_prefix_ += std::to_string(file_);
        blank_prefix_.push_back('_');
    }
    ~Reader() { serd_env_free(env_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void read() {
        // Room for a statement every 16 bytes, more than Turtle holds: the
        // statements are not moved as they come, and the pages left over
        // are never touched.
        data_.statements.reserve(data_.statements.size() + text_.size() / 16 + 16);
        data_.links.reserve(data_.statements.capacity());
        SerdReader* reader = serd_reader_new(SERD_TURTLE, this, nullptr, on_base, on_prefix, on_statement, on_end);
        if (reader == nullptr) return;
        serd_reader_set_error_sink(reader, on_error, this);
        serd_reader_add_blank_prefix(reader, bytes(blank_prefix_.c_str()));
        const std::string path(data_.files[file_].path);
        // serd skips a byte order mark itself, but asked for one byte at a
        // time it takes a file that holds nothing else for a corrupt one.
        if (text_.starts_with(BYTE_ORDER_MARK)) read_ = last_ = BYTE_ORDER_MARK.size();
        // One byte a page: serd asks for each byte as it reads it, which is
        // what tells where each statement ends.
        serd_reader_read_source(reader, read_byte, stream_error, this, bytes(path.c_str()), 1);
        serd_reader_free(reader);
    }

private:
    static std::size_t read_byte(void* buffer, std::size_t, std::size_t, void* stream) {
        auto* self = static_cast<Reader*>(stream);
        if (self->read_ >= self->text_.size()) {
            self->at_end_ = true;
            return 0;
        }
        *static_cast<char*>(buffer) = self->text_[self->read_++];
        return 1;
    }
    static int stream_error(void*) { return 0; }

    // Where serd is: the byte it looks at, which it has read but not used.
    std::size_t here() const { return at_end_ || read_ == 0 ? read_ : read_ - 1; }

    // The places asked for only move forward through the file, so the line
    // is counted on from the last one.
    TurtlePosition position(std::size_t offset) {
        if (offset < line_counted_) {
            line_counted_ = 0;
            line_ = 1;
            line_start_ = 0;
        }
        const char* text = text_.data();
        while (line_counted_ < offset) {
            const void* nl = std::memchr(text + line_counted_, '\n', offset - line_counted_);
            if (nl == nullptr) {
                line_counted_ = offset;
                break;
            }
            line_start_ = static_cast<std::size_t>(static_cast<const char*>(nl) - text) + 1;
            line_counted_ = line_start_;
            ++line_;
        }
        return {file_, line_, static_cast<uint32_t>(offset - line_start_ + 1)};
    }

    // The node of a URI or a prefixed name, as serd expands it in this file
    // (which depends only on the base for the one and the prefixes for the
    // other); NONE for a prefixed name whose prefix is not defined, which is
    // an error `at`.
    uint32_t expand(const SerdNode* node, const TurtlePosition& at) {
        auto& seen = node->type == SERD_CURIE ? curies_ : uris_;
        const std::string_view raw = node_text(node);
        const auto it = seen.find(raw);
        if (it != seen.end()) return it->second;
        SerdNode full = serd_env_expand_node(env_, node);
        uint32_t id = NONE;
        if (full.buf == nullptr) {
            if (node->type == SERD_CURIE) {
                const std::string message = "failed to expand CURIE `" + std::string(raw) + "'";
                data_.errors.push_back({at, data_.copy(message)});
                return NONE;
            }
            id = data_.intern(raw);
        } else {
            id = data_.intern(node_text(&full));
            serd_node_free(&full);
        }
        seen.emplace(data_.copy(raw), id);
        return id;
    }

    // A node's text; NONE for a name that cannot be expanded.
    uint32_t node(const SerdNode* node, const TurtlePosition& at) {
        switch (node->type) {
        case SERD_URI:
        case SERD_CURIE: return expand(node, at);
        case SERD_BLANK: {
            blank_.assign("_:");
            blank_ += node_text(node);
            return data_.intern(blank_);
        }
        default: return LITERAL;
        }
    }

    static TurtleNodeKind kind(const SerdNode* node) {
        if (node->type == SERD_BLANK) return TurtleNodeKind::BLANK;
        if (node->type == SERD_LITERAL) return TurtleNodeKind::LITERAL;
        return TurtleNodeKind::URI;
    }

    SerdStatus statement(const SerdNode* s, const SerdNode* p, const SerdNode* o, const SerdNode* datatype,
                         const SerdNode* lang) {
        const std::size_t end = here();
        const LastTokens tokens = last_tokens(text_, last_, end);
        last_ = end;
        const std::size_t object_at = tokens.back(1, end);
        const std::size_t predicate_at = tokens.back(2, object_at);
        const std::size_t subject_at = tokens.back(3, predicate_at);
        // In the order they are written, as position() counts lines.
        const TurtlePosition subject_pos = position(subject_at);
        const TurtlePosition predicate_pos = position(predicate_at);
        const TurtlePosition object_pos = position(object_at);

        // A description's statements follow each other with one subject.
        const bool same_subject = s->type == last_subject_type_ && node_text(s) == last_subject_;
        const uint32_t subject = same_subject ? last_subject_id_ : node(s, subject_pos);
        const uint32_t predicate = node(p, predicate_pos);
        const uint32_t object = node(o, object_pos);
        const uint32_t type = datatype != nullptr ? expand(datatype, object_pos) : LITERAL;
        // lilv stops reading the file at a name it cannot expand, and so
        // does the index.
        if (subject == NONE || predicate == NONE || object == NONE || type == NONE) return SERD_ERR_BAD_CURIE;
        if (subject == LITERAL || predicate == LITERAL) return SERD_SUCCESS;  // not Turtle serd reads
        if (!same_subject) {
            last_subject_type_ = s->type;
            last_subject_.assign(node_text(s));
            last_subject_id_ = subject;
        }

        TurtleStatement st;
        st.subject = data_.nodes[subject].text;
        st.predicate = data_.nodes[predicate].text;
        st.object = object == LITERAL ? data_.copy(node_text(o)) : data_.nodes[object].text;
        if (type != LITERAL) st.datatype = data_.nodes[type].text;
        if (lang != nullptr) st.language = data_.copy(node_text(lang));
        st.subject_kind = kind(s);
        st.object_kind = kind(o);
        st.at = predicate_pos;
        st.object_at = object_pos;
        data_.add(st, subject, predicate, object == LITERAL ? NONE : object);
        return SERD_SUCCESS;
    }

    static SerdStatus on_statement(void* handle, SerdStatementFlags, const SerdNode*, const SerdNode* s,
                                   const SerdNode* p, const SerdNode* o, const SerdNode* datatype,
                                   const SerdNode* lang) {
        return static_cast<Reader*>(handle)->statement(s, p, o, datatype, lang);
    }
    static SerdStatus on_base(void* handle, const SerdNode* uri) {
        auto* self = static_cast<Reader*>(handle);
        self->last_ = self->here();
        self->uris_.clear();
        self->last_subject_type_ = SERD_NOTHING;
        return serd_env_set_base_uri(self->env_, uri);
    }
    static SerdStatus on_prefix(void* handle, const SerdNode* name, const SerdNode* uri) {
        auto* self = static_cast<Reader*>(handle);
        self->last_ = self->here();
        self->curies_.clear();
        self->last_subject_type_ = SERD_NOTHING;
        return serd_env_set_prefix(self->env_, name, uri);
    }
    static SerdStatus on_end(void* handle, const SerdNode*) {
        auto* self = static_cast<Reader*>(handle);
        self->last_ = self->here();
        return SERD_SUCCESS;
    }
    static SerdStatus on_error(void* handle, const SerdError* error) {
        auto* self = static_cast<Reader*>(handle);
        char text[1024];
        va_list args;
        va_copy(args, *error->args);
        std::vsnprintf(text, sizeof text, error->fmt, args);
        va_end(args);
        std::string_view message(text);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
        // Past a line's end serd counts column 0.
        const unsigned column = error->line != 0 ? std::max(error->col, 1U) : 0U;
        self->data_.errors.push_back({{self->file_, error->line, column}, self->data_.copy(message)});
        return SERD_SUCCESS;
    }

    Data& data_;
    uint32_t file_;
    std::string_view text_;
    SerdEnv* env_ = nullptr;
    std::string blank_prefix_;
    std::string blank_;  // a blank node's text, being made
    // The subject of the last statement as serd wrote it, and its node.
    SerdType last_subject_type_ = SERD_NOTHING;
    std::string last_subject_;
    uint32_t last_subject_id_ = NONE;
    // What each URI and prefixed name written in the file expands to.
    std::pmr::unordered_map<std::string_view, uint32_t> uris_;
    std::pmr::unordered_map<std::string_view, uint32_t> curies_;
    std::size_t read_ = 0;  // bytes handed to serd
    bool at_end_ = false;
    std::size_t last_ = 0;          // where the previous event left serd
    std::size_t line_counted_ = 0;  // lines are counted up to here
    uint32_t line_ = 1;
    std::size_t line_start_ = 0;
};

namespace {

// The subjects whose rdfs:seeAlso files describe the ones asked for.
std::pmr::vector<bool> related_subjects(const TurtleIndex& index, std::span<const std::string> subjects,
                                        std::size_t nodes, std::pmr::memory_resource* memory, const auto& id) {
    std::pmr::vector<bool> related(nodes, false, memory);
    const auto mark = [&](std::string_view text) {
        const uint32_t at = id(text);
        if (at == NONE || related[at]) return false;
        related[at] = true;
        return true;
    };
    for (const std::string& subject : subjects) mark(subject);
    for (const std::string& subject : subjects) {
        for (const TurtleStatement* st : index.about(subject, LV2_UI__ui)) mark(st->object);
    }
    for (const TurtleStatement& st : index.statements()) {
        if (st.predicate == LV2_CORE__appliesTo) {
            const uint32_t object = id(st.object);
            if (object != NONE && related[object]) mark(st.subject);
        }
    }
    return related;
}

}  // namespace

// A file's URI, and where it is named (no line for the manifest).
struct TurtleIndex::Named {
    std::string_view uri;
    TurtlePosition at;
};

void TurtleIndex::Data::refuse(const TurtlePosition& at, const std::string& message) {
    errors.push_back({at, copy(message)});
    refused = true;
}

uint32_t TurtleIndex::Data::add_file(std::string_view uri, const std::string& path) {
    const auto file = static_cast<uint32_t>(files.size());
    files.push_back({copy(path), uri});
    real_paths.push_back(copy(real_place(path)));
    return file;
}

void TurtleIndex::Data::read_file(const Named& named) {
    const uint32_t file = add_file(named.uri, uri_path(named.uri));
    const TurtlePosition at = named.at.line != 0 ? named.at : TurtlePosition{file, 0, 0};
    const FileText text = slurp(files.back().path);
    if (text.refusal) return refuse(at, "file " + shown_path(file) + " not read (" + *text.refusal + ")");
    if (text.error != 0) {
        errors.push_back(
            {at, copy("failed to open file " + shown_path(file) + " (" + std::strerror(text.error) + ")")});
        return;
    }
    // lilv reads the file with serd too, on a stack as deep as this one.
    if (const std::optional<std::size_t> deep = turtle_nesting_passes(text.text, TURTLE_NESTING_LIMIT)) {
        const TextPlace place = place_in(text.text, *deep);
        return refuse({file, place.line, place.column}, nesting_refusal());
    }
    Reader(*this, file, text.text).read();
}

void TurtleIndex::Data::check_unread(const Named& named) {
    const std::string path = uri_path(named.uri);
    if (path.empty()) return;
    const std::optional<TurtleRefusal> why = refuse_turtle_file(path.c_str());
    if (!why) return;
    const uint32_t file = add_file(named.uri, path);
    if (why->line != 0) return refuse({file, why->line, why->column}, why->reason);
    const TurtlePosition at = named.at.line != 0 ? named.at : TurtlePosition{file, 0, 0};
    refuse(at, "file " + shown_path(file) + " not read (" + why->reason + ")");
}

bool TurtleIndex::Data::inside_bundle(std::string_view uri) const {
    if (uri.starts_with(bundle_uri)) return true;
    if (real_bundle_path.empty()) return false;
    const std::string path = uri_path(uri);
    return !path.empty() && real_place(path).starts_with(real_bundle_path);
}

TurtleIndex TurtleIndex::read_bundle(std::string_view bundle_uri, std::span<const std::string> subjects,
                                     std::span<const std::string> lilv_files) {
    TurtleIndex index;
    index.data_.reset(Data::make());
    Data& data = *index.data_;
    std::string base(bundle_uri);
    if (!base.ends_with('/')) base += '/';
    data.bundle_uri = data.copy(base);
    data.bundle_path = data.copy(uri_path(base));
    if (data.bundle_path.empty()) return index;
    data.real_bundle_path = data.copy(real_dir(std::string(data.bundle_path)));

    std::pmr::vector<Named> queue(&data.memory);
    const std::string_view manifest = data.copy(base + "manifest.ttl");
    queue.push_back({manifest, {}});
    // The URIs met, and the files queued by their real places: each URI's
    // place is looked up once.
    std::pmr::vector<std::string_view> met(&data.memory);
    std::pmr::vector<std::string_view> seen(&data.memory);
    seen.push_back(data.copy(real_place(uri_path(manifest))));
    const auto first_sight = [&](std::string_view uri) {
        if (std::find(met.begin(), met.end(), uri) != met.end()) return false;
        met.push_back(uri);
        const std::string place = real_place(uri_path(uri));
        if (std::find(seen.begin(), seen.end(), place) != seen.end()) return false;
        seen.push_back(data.copy(place));
        return true;
    };
    while (!queue.empty()) {
        for (const Named& named : queue) data.read_file(named);
        queue.clear();
        const auto id = [&data](std::string_view text) { return data.id(text); };
        const std::pmr::vector<bool> related = related_subjects(index, subjects, data.nodes.size(), &data.memory, id);
        for (std::size_t i = 0; i < data.statements.size(); ++i) {
            const TurtleStatement& st = data.statements[i];
            if (st.object_kind != TurtleNodeKind::URI || st.predicate != RDFS_SEE_ALSO) continue;
            if (!related[data.id(st.subject)] || !first_sight(st.object)) continue;
            // A file elsewhere is lilv's to read, not the index's.
            if (data.inside_bundle(st.object)) {
                queue.push_back({st.object, st.object_at});
            } else {
                data.check_unread({st.object, st.object_at});
            }
        }
    }
    for (const std::string& uri : lilv_files) {
        if (first_sight(uri)) data.check_unread({data.copy(uri), {}});
    }
    return index;
}

TurtleIndex TurtleIndex::read_text(std::string_view text, std::string_view path) {
    TurtleIndex index;
    index.data_.reset(Data::make());
    Data& data = *index.data_;
    const std::string_view name = data.copy(path);
    data.files.push_back({name, data.copy("file://" + std::string(path))});
    Reader(data, 0, data.copy(text)).read();
    return index;
}

std::span<const TurtleFile> TurtleIndex::files() const {
    if (!data_) return {};
    return data_->files;
}

std::span<const TurtleError> TurtleIndex::errors() const {
    if (!data_) return {};
    return data_->errors;
}

std::span<const TurtleStatement> TurtleIndex::statements() const {
    if (!data_) return {};
    return data_->statements;
}

namespace {

// Calls `take` with each statement about `subject` with `predicate` (any,
// when it is empty), in order, until it returns true.
template <class Data, class Take>
void each_about(const Data* data, std::string_view subject, std::string_view predicate, Take take) {
    if (data == nullptr) return;
    const uint32_t s = data->id(subject);
    const uint32_t p = predicate.empty() ? NONE : data->id(predicate);
    if (s == NONE || (!predicate.empty() && p == NONE)) return;
    for (uint32_t i = data->nodes[s].first; i != NONE; i = data->links[i].next) {
        if (p != NONE && data->links[i].predicate != p) continue;
        if (take(data->statements[i])) return;
    }
}

}  // namespace

std::vector<const TurtleStatement*> TurtleIndex::about(std::string_view subject, std::string_view predicate) const {
    std::vector<const TurtleStatement*> out;
    each_about(data_.get(), subject, predicate, [&](const TurtleStatement& st) {
        out.push_back(&st);
        return false;
    });
    return out;
}

const TurtleStatement* TurtleIndex::find(std::string_view subject, std::string_view predicate,
                                         std::string_view object) const {
    const TurtleStatement* found = nullptr;
    if (predicate.empty()) return found;
    each_about(data_.get(), subject, predicate, [&](const TurtleStatement& st) {
        if (!object.empty() && st.object != object) return false;
        found = &st;
        return true;
    });
    return found;
}

const TurtleStatement* TurtleIndex::preferred(std::string_view subject, std::string_view predicate,
                                              std::string_view object) const {
    const TurtleStatement* first = nullptr;
    const TurtleStatement* outside = nullptr;
    each_about(data_.get(), subject, predicate, [&](const TurtleStatement& st) {
        if (!object.empty() && st.object != object) return false;
        if (st.at.file != 0) {
            outside = &st;
            return true;
        }
        if (first == nullptr) first = &st;
        return false;
    });
    return outside != nullptr ? outside : first;
}

// The manifest only announces what the other files describe, so a type
// given elsewhere is preferred to the manifest's.
const TurtleStatement* TurtleIndex::description(std::string_view subject) const {
    if (!data_) return nullptr;
    const uint32_t s = data_->id(subject);
    if (s == NONE) return nullptr;
    const IndexNode& node = data_->nodes[s];
    if (node.first != NONE) {
        const TurtleStatement* type = preferred(subject, NS_RDF "type");
        return type != nullptr ? type : &data_->statements[node.first];
    }
    return node.named != NONE ? &data_->statements[node.named] : nullptr;
}

std::optional<SourceLocation> TurtleIndex::location(const TurtlePosition& at) const {
    if (!data_ || at.line == 0 || at.file >= data_->files.size()) return std::nullopt;
    return SourceLocation{std::string(data_->files[at.file].path), at.line, at.column};
}

std::string TurtleIndex::shown_path(const TurtlePosition& at) const {
    if (!data_ || at.file >= data_->files.size()) return {};
    return data_->shown_path(at.file);
}

bool TurtleIndex::refused() const { return data_ && data_->refused; }

}  // namespace vetter
