#include "turtle_index.h"

#include <serd/serd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

namespace vetter {
namespace {

constexpr const char* RDF_TYPE = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr const char* RDFS_SEE_ALSO = "http://www.w3.org/2000/01/rdf-schema#seeAlso";
constexpr const char* UI_UI = "http://lv2plug.in/ns/extensions/ui#ui";
constexpr const char* LV2_APPLIES_TO = "http://lv2plug.in/ns/lv2core#appliesTo";

const char* chars(const uint8_t* text) { return reinterpret_cast<const char*>(text); }
const uint8_t* bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

std::string node_text(const SerdNode* node) { return {chars(node->buf), node->n_bytes}; }

// A file: URI's path; empty for any other URI.
std::string uri_path(const std::string& uri) {
    if (!uri.starts_with("file:")) return {};
    uint8_t* path = serd_file_uri_parse(bytes(uri.c_str()), nullptr);
    if (path == nullptr) return {};
    std::string out(chars(path));
    serd_free(path);
    return out;
}

// The whole file, or nothing with errno set.
std::optional<std::string> slurp(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    std::string text;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    if (failed) {
        errno = error;
        return std::nullopt;
    }
    return text;
}

// ---- Where the nodes of a statement are written.
//
// serd says nothing about positions, but it reads its input one byte at a
// time from the function we give it, so at each statement we know how far it
// has read: one byte past the statement's object. The text between the
// previous event and this one holds the statement's own tokens, its subject
// (when it starts a description), its predicate (unless it continues a list
// of objects) and its object, between separators and comments.

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_word(char c) { return is_space(c) || std::strchr("<>\"'[](){},;#", c) != nullptr; }

std::size_t skip_iri(std::string_view text, std::size_t i, std::size_t end) {
    while (i < end && text[i] != '>') ++i;
    return std::min(i + 1, end);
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

// Where each token between `begin` and `end` starts.
std::vector<std::size_t> token_starts(std::string_view text, std::size_t begin, std::size_t end) {
    std::vector<std::size_t> starts;
    std::size_t i = begin;
    while (i < end) {
        const char c = text[i];
        if (is_space(c) || c == ';' || c == ',' || c == '.' || c == ']' || c == ')') {
            ++i;
            continue;
        }
        if (c == '#') {
            while (i < end && text[i] != '\n') ++i;
            continue;
        }
        starts.push_back(i);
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
    return starts;
}

}  // namespace

// Reads one file into the index.
class TurtleIndex::Reader {
public:
    Reader(TurtleIndex& index, uint32_t file, std::string text) : index_(index), file_(file), text_(std::move(text)) {
        line_starts_.push_back(0);
        for (std::size_t i = 0; i < text_.size(); ++i) {
            if (text_[i] == '\n') line_starts_.push_back(i + 1);
        }
        const std::string& uri = index_.files_[file_].uri;
        const SerdNode base = serd_node_from_string(SERD_URI, bytes(uri.c_str()));
        env_ = serd_env_new(&base);
        blank_prefix_ = "f" + std::to_string(file_) + "_";
    }
    ~Reader() { serd_env_free(env_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void read() {
        SerdReader* reader = serd_reader_new(SERD_TURTLE, this, nullptr, on_base, on_prefix, on_statement, on_end);
        if (reader == nullptr) return;
        serd_reader_set_error_sink(reader, on_error, this);
        serd_reader_add_blank_prefix(reader, bytes(blank_prefix_.c_str()));
        const std::string& path = index_.files_[file_].path;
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

    TurtlePosition position(std::size_t offset) const {
        const auto line = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset) - line_starts_.begin();
        const std::size_t start = line_starts_[static_cast<std::size_t>(line) - 1];
        return {file_, static_cast<uint32_t>(line), static_cast<uint32_t>(offset - start + 1)};
    }

    // A node's full text; nothing for a prefixed name whose prefix is not
    // defined, which is an error at `offset`.
    std::optional<std::string> expand(const SerdNode* node, std::size_t offset) {
        switch (node->type) {
        case SERD_URI:
        case SERD_CURIE: {
            SerdNode full = serd_env_expand_node(env_, node);
            if (full.buf == nullptr) {
                if (node->type == SERD_CURIE) {
                    index_.errors_.push_back({position(offset), "failed to expand CURIE `" + node_text(node) + "'"});
                    return std::nullopt;
                }
                return node_text(node);
            }
            std::string text = node_text(&full);
            serd_node_free(&full);
            return text;
        }
        case SERD_BLANK: return "_:" + node_text(node);
        default: return node_text(node);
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
        const std::vector<std::size_t> tokens = token_starts(text_, last_, end);
        last_ = end;
        const std::size_t n = tokens.size();
        const std::size_t object_at = n > 0 ? tokens[n - 1] : end;
        const std::size_t predicate_at = n > 1 ? tokens[n - 2] : object_at;
        const std::size_t subject_at = n > 2 ? tokens[n - 3] : predicate_at;

        TurtleStatement st;
        std::optional<std::string> subject = expand(s, subject_at);
        std::optional<std::string> predicate = expand(p, predicate_at);
        std::optional<std::string> object = expand(o, object_at);
        std::optional<std::string> type = datatype != nullptr ? expand(datatype, object_at) : std::string();
        // lilv stops reading the file at a name it cannot expand, and so
        // does the index.
        if (!subject || !predicate || !object || !type) return SERD_ERR_BAD_CURIE;
        st.subject = std::move(*subject);
        st.predicate = std::move(*predicate);
        st.object = std::move(*object);
        st.datatype = std::move(*type);
        if (lang != nullptr) st.language = node_text(lang);
        st.subject_kind = kind(s);
        st.object_kind = kind(o);
        st.at = position(predicate_at);
        st.object_at = position(object_at);
        index_.add(std::move(st));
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
        return serd_env_set_base_uri(self->env_, uri);
    }
    static SerdStatus on_prefix(void* handle, const SerdNode* name, const SerdNode* uri) {
        auto* self = static_cast<Reader*>(handle);
        self->last_ = self->here();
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
        std::string message(text);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
        // Past a line's end serd counts column 0.
        const unsigned column = error->line != 0 ? std::max(error->col, 1U) : 0U;
        self->index_.errors_.push_back({{self->file_, error->line, column}, std::move(message)});
        return SERD_SUCCESS;
    }

    TurtleIndex& index_;
    uint32_t file_;
    std::string text_;
    std::vector<std::size_t> line_starts_;
    SerdEnv* env_ = nullptr;
    std::string blank_prefix_;
    std::size_t read_ = 0;  // bytes handed to serd
    bool at_end_ = false;
    std::size_t last_ = 0;  // where the previous event left serd
};

void TurtleIndex::add(TurtleStatement statement) {
    const std::size_t at = statements_.size();
    by_subject_[statement.subject].push_back(at);
    if (statement.object_kind != TurtleNodeKind::LITERAL) first_as_object_.try_emplace(statement.object, at);
    statements_.push_back(std::move(statement));
}

namespace {

// The subjects whose rdfs:seeAlso files describe the ones asked for.
std::set<std::string, std::less<>> related_subjects(const TurtleIndex& index, std::span<const std::string> subjects) {
    std::set<std::string, std::less<>> related(subjects.begin(), subjects.end());
    for (const std::string& subject : subjects) {
        for (const TurtleStatement* st : index.about(subject, UI_UI)) related.insert(st->object);
    }
    for (const TurtleStatement& st : index.statements()) {
        if (st.predicate == LV2_APPLIES_TO && related.contains(st.object)) related.insert(st.subject);
    }
    return related;
}

}  // namespace

TurtleIndex TurtleIndex::read_bundle(std::string_view bundle_uri, std::span<const std::string> subjects) {
    TurtleIndex index;
    std::string base(bundle_uri);
    if (!base.ends_with('/')) base += '/';
    index.bundle_path_ = uri_path(base);
    if (index.bundle_path_.empty()) return index;

    std::set<std::string, std::less<>> seen;
    // A file's URI, and where it is named (no line for the manifest).
    std::vector<std::pair<std::string, TurtlePosition>> queue;
    queue.emplace_back(base + "manifest.ttl", TurtlePosition{});
    seen.insert(queue.back().first);
    while (!queue.empty()) {
        for (const auto& [uri, named_at] : queue) {
            const auto file = static_cast<uint32_t>(index.files_.size());
            index.files_.push_back({uri_path(uri), uri});
            std::optional<std::string> text = slurp(index.files_.back().path);
            if (!text) {
                const int error = errno;
                const TurtlePosition at = named_at.line != 0 ? named_at : TurtlePosition{file, 0, 0};
                index.errors_.push_back(
                    {at, "failed to open file " + index.shown_path({file, 0, 0}) + " (" + std::strerror(error) + ")"});
                continue;
            }
            Reader(index, file, std::move(*text)).read();
        }
        queue.clear();
        const auto related = related_subjects(index, subjects);
        for (const TurtleStatement& st : index.statements()) {
            if (st.predicate != RDFS_SEE_ALSO || st.object_kind != TurtleNodeKind::URI) continue;
            if (!st.object.starts_with(base) || !related.contains(st.subject)) continue;
            if (seen.insert(st.object).second) queue.emplace_back(st.object, st.object_at);
        }
    }
    return index;
}

TurtleIndex TurtleIndex::read_text(std::string_view text, std::string_view path) {
    TurtleIndex index;
    std::string name(path);
    index.files_.push_back({name, "file://" + name});
    Reader(index, 0, std::string(text)).read();
    return index;
}

std::vector<const TurtleStatement*> TurtleIndex::about(std::string_view subject, std::string_view predicate) const {
    std::vector<const TurtleStatement*> out;
    const auto it = by_subject_.find(std::string(subject));
    if (it == by_subject_.end()) return out;
    for (const std::size_t i : it->second) {
        const TurtleStatement& st = statements_[i];
        if (predicate.empty() || st.predicate == predicate) out.push_back(&st);
    }
    return out;
}

const TurtleStatement* TurtleIndex::find(std::string_view subject, std::string_view predicate,
                                         std::string_view object) const {
    const auto it = by_subject_.find(std::string(subject));
    if (it == by_subject_.end()) return nullptr;
    for (const std::size_t i : it->second) {
        const TurtleStatement& st = statements_[i];
        if (st.predicate == predicate && (object.empty() || st.object == object)) return &st;
    }
    return nullptr;
}

// The manifest only announces what the other files describe, so a type
// given elsewhere is preferred to the manifest's.
const TurtleStatement* TurtleIndex::description(std::string_view subject) const {
    const auto it = by_subject_.find(std::string(subject));
    if (it != by_subject_.end() && !it->second.empty()) {
        const TurtleStatement* type = nullptr;
        for (const std::size_t i : it->second) {
            const TurtleStatement& st = statements_[i];
            if (st.predicate != RDF_TYPE) continue;
            if (st.at.file != 0) return &st;
            if (type == nullptr) type = &st;
        }
        return type != nullptr ? type : &statements_[it->second.front()];
    }
    const auto named = first_as_object_.find(std::string(subject));
    return named != first_as_object_.end() ? &statements_[named->second] : nullptr;
}

std::optional<SourceLocation> TurtleIndex::location(const TurtlePosition& at) const {
    if (at.line == 0 || at.file >= files_.size()) return std::nullopt;
    return SourceLocation{files_[at.file].path, at.line, at.column};
}

std::string TurtleIndex::shown_path(const TurtlePosition& at) const {
    if (at.file >= files_.size()) return {};
    const std::string& path = files_[at.file].path;
    if (!bundle_path_.empty() && path.starts_with(bundle_path_)) return path.substr(bundle_path_.size());
    return path;
}

}  // namespace vetter
