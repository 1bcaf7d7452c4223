// The one way through for a plugin URI: resolve it, have the host instantiate
// the plugin and ask it what the checks judge, gather each table's subject,
// run the plugin, runtime, port, parameter and UI tables, and build the
// plugin's record. The sink sees each part of the record as it is made.
#pragma once

#include <lilv/lilv.h>

#include <functional>
#include <map>
#include <span>
#include <string>

#include "catalogue.h"
#include "locate.h"
#include "options.h"
#include "records.h"
#include "world.h"

namespace vetter {

// The loaded plugin a URI argument names, or null.
const LilvPlugin* find_plugin(const World& world, const LilvPlugins* plugins, const char* uri);

PluginRecord check_plugin(const Options& options, const World& world, const LilvPlugins* plugins, const char* uri,
                          RecordSink& sink);

// What excuses a finding: a -u/-t rule, or a line of an overrides file.
struct Excuse {
    bool whitelisted = false;
    const Override* override_line = nullptr;  // one of options.overrides
};

// What the masks make of one verdict. The world gives the -d documentation
// of shown findings that have no hint; without a world there is none.
OutcomeRecord outcome_record(const Options& options, const World* world, const TestItem& item, const Verdict& verdict,
                             const Excuse& excuse, bool reported);

// Runs every check of a table on the subject and fills the record's
// outcomes, its reported flag (a finding of a shown level, or -S pass) and
// its pass flag. Checks are excused by whitelist rules for whitelist_uri, and
// by overrides for the plugin URI and the record's subject. Each finding is
// located in the Turtle from the subject's node, when it has one.
template <class Subject>
void run_table(const Options& options, const World* world, std::span<const TestItem> table, const Subject& subject,
               const char* whitelist_uri, const char* plugin_uri, SubjectRecord& record,
               const TurtleSubjectNode& turtle = {});

// The command line that plays only the run of one runtime finding: the
// plugin's URI, the bundle folders of -I and the named bundles that describe
// it (`bundles`, given as plugin arguments), and the rate, block length, seed
// and phase of its place; each word quoted for a POSIX shell when it needs it.
std::string reproduce_command(const Options& options, std::string_view uri, const RunPlace& place,
                              std::span<const std::string> bundles = {});

// The lv2:documentation of every see-also URI of the catalogue that has
// one, markup stripped.
std::map<std::string, std::string, std::less<>> see_also_documentation(const World& world);

// Removes HTML tags and entities from documentation text, and runs of spaces.
void strip_markup(char* text);

}  // namespace vetter
