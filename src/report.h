// Where the report goes over a run: the text report as the records are made,
// or the records of every plugin URI kept for the machine document written
// at the end; and, with --jobs, how a child's records reach its parent.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "options.h"
#include "records.h"

namespace vetter {

struct ChildEnd;  // parallel.h

// Opens --output and, for a machine format on standard output, moves what
// plugins write there to standard error so it cannot break the document.
// False after a message when the file cannot be opened.
bool report_open(const Options& options);

// Before the first plugin URI: how many there are (for the progress line on a
// terminal) and how many plugins were loaded (for the line that names a URI
// that is none of them).
void report_begin(std::size_t uris, std::size_t plugins_loaded);

// The documentation of the catalogue's see-also URIs, for the rules of a
// SARIF report; only read for that format.
bool report_wants_documentation();
void report_set_documentation(std::map<std::string, std::string, std::less<>> docs);

// What takes the records of the plugins checked in this process.
RecordSink& report_sink();

// Called first in a child of --jobs: its records go to the stream, each part
// as soon as it is made, for the parent to render; what plugins write to
// standard output stays there (text), or goes to standard error (machine
// formats). Returns the child's sink.
RecordSink& report_enter_child(std::FILE* records);
// Takes in what a child handed over (either stream may be null) and how it
// ended, and renders it as if the check had run here; returns whether the
// URI passed.
bool report_take_child(const char* uri, std::FILE* records, std::FILE* out, const ChildEnd& end);

// Writes the machine document and closes --output, then the summary line on
// standard error after more than one URI (not with -q); false after a
// message when writing fails. stop_signal is the signal that stopped the run
// before every URI was checked, or 0; the document says so.
bool report_close(int exit_status, int stop_signal);

// --list-tests: every test with its subject and findings, as text or JSON.
bool report_test_list(const Options& options);

}  // namespace vetter
