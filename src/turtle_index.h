// A bundle's own Turtle as it is written: every statement of the files that
// describe the plugins checked, with the file, line and column it sits at, and
// the errors serd meets on the way. lilv's model says what is true; this says
// where it is said, so that a finding can point at the line it is about and
// a check can see what lilv kept from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"

namespace vetter {

// A place in one of the index's files. Lines and columns count from 1, and
// columns in bytes, as serd counts them; 0 where serd named no place.
struct TurtlePosition {
    uint32_t file = 0;  // into TurtleIndex::files()
    uint32_t line = 0;
    uint32_t column = 0;
};

enum class TurtleNodeKind { URI, BLANK, LITERAL };

// One statement, its nodes as text: URIs in full (prefixed names expanded,
// relative references resolved), blank nodes as "_:" and an identifier that
// is unique in the index (not lilv's), literals as their lexical form. The
// texts live as long as the index.
struct TurtleStatement {
    std::string_view subject;
    std::string_view predicate;
    std::string_view object;
    TurtleNodeKind subject_kind = TurtleNodeKind::URI;
    TurtleNodeKind object_kind = TurtleNodeKind::URI;
    std::string_view datatype;  // literals: the datatype's URI, or empty
    std::string_view language;  // literals: the language tag, or empty
    // Where the statement is written: its predicate, or its object when it
    // continues a list of objects after a ','.
    TurtlePosition at;
    TurtlePosition object_at;
};

struct TurtleError {
    TurtlePosition at;
    std::string_view message;  // serd's, or ours in serd's words, without a line end
};

struct TurtleFile {
    std::string_view path;  // absolute
    std::string_view uri;   // the file: URI its relative references resolve against
};

// The index keeps everything it holds in memory mapped for it alone, never
// on the heap: it stays alive while plugin code runs in the process, and a
// plugin that frees what it never allocated (cleanup functions that free
// fields only activate sets do) corrupts the heap, which must then cost the
// plugin's own report, not the index's release.
// Where the first bracket ('[' or '(') lies that opens more than `limit`
// levels of nesting, outside comments, IRIs and strings; nothing when the
// text stays within it.
std::optional<std::size_t> turtle_nesting_passes(std::string_view text, unsigned limit);

class TurtleIndex {
public:
    TurtleIndex();
    ~TurtleIndex();
    TurtleIndex(TurtleIndex&&) noexcept;
    TurtleIndex& operator=(TurtleIndex&&) noexcept;
    TurtleIndex(const TurtleIndex&) = delete;
    TurtleIndex& operator=(const TurtleIndex&) = delete;

    // Reads the bundle's manifest.ttl and then, following rdfs:seeAlso to
    // files inside the bundle (by their real paths, whatever links or "./"
    // the URIs hold), the files that describe one of `subjects`: those named
    // for a subject, for a UI a subject names with ui:ui, or for a resource
    // that applies to a subject (lv2:appliesTo, as presets do). Other
    // plugins' files of the bundle are not read. Each file is read once; a
    // file serd finds an error in is read up to it, as lilv reads it. A file
    // that is refused (see turtle_file.h) is not read at all, and is an error
    // where it is named; so is one outside the bundle that those subjects'
    // rdfs:seeAlso names (which lilv reads, not the index), and each of
    // `lilv_files` (the file: URIs lilv would read for the subjects) that is
    // refused, at no place.
    static TurtleIndex read_bundle(std::string_view bundle_uri, std::span<const std::string> subjects,
                                   std::span<const std::string> lilv_files = {});
    // One document from memory, for tests: `path` names it in positions.
    static TurtleIndex read_text(std::string_view text, std::string_view path);

    std::span<const TurtleFile> files() const;
    std::span<const TurtleError> errors() const;
    std::span<const TurtleStatement> statements() const;
    // A file was refused: lilv must not be asked to read the subjects' data.
    bool refused() const;

    // The statements about `subject`, in the order they were read; only those
    // with `predicate` when one is given.
    std::vector<const TurtleStatement*> about(std::string_view subject, std::string_view predicate = {}) const;
    // The first statement about `subject` with `predicate`, and `object` when
    // one is given; null when there is none.
    const TurtleStatement* find(std::string_view subject, std::string_view predicate,
                                std::string_view object = {}) const;
    // Of the statements `find` would take, the first outside the manifest,
    // which only announces what the other files describe, else the first;
    // any predicate when `predicate` is empty.
    const TurtleStatement* preferred(std::string_view subject, std::string_view predicate,
                                     std::string_view object = {}) const;
    // Where `subject` is described: its first rdf:type statement outside the
    // manifest, else the manifest's, else its first statement, else the
    // first statement that names it as object; null when none names it.
    const TurtleStatement* description(std::string_view subject) const;

    // A position as a record's location; nothing for a position without a line.
    std::optional<SourceLocation> location(const TurtlePosition& at) const;
    // The path of a position's file relative to the bundle when it lies
    // inside it, else the absolute path.
    std::string shown_path(const TurtlePosition& at) const;

private:
    struct Data;
    struct Release {
        void operator()(Data* data) const;
    };
    class Reader;
    friend class Reader;
    struct Named;

    std::unique_ptr<Data, Release> data_;
};

}  // namespace vetter
