// Rules whose edge cases are cheaper to show on a hand-built subject than in a
// fixture bundle: each case is a subject (or a few Turtle statements about
// one port or parameter) and the verdict of one check from its table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "catalogue.h"
#include "checks/subjects.h"
#include "lilv_ptr.h"
#include "world.h"

namespace vetter {
namespace {

constexpr const char* PLUGIN = "urn:vetter:rules";
constexpr const char* PARAMETER = "urn:vetter:rules#p";

// The message of a verdict with its detail in place, or "pass".
std::string said(const Verdict& verdict) {
    if (verdict.finding == nullptr) return "pass";
    std::string message = verdict.finding->message;
    const std::size_t at = message.find("%s");
    if (at != std::string::npos && verdict.detail) message.replace(at, 2, *verdict.detail);
    return message;
}

template <class Subject>
std::string verdict_of(std::span<const TestItem> table, const char* test, const Subject& subject) {
    const TestItem* item = find_test(table, test);
    EXPECT_NE(item, nullptr) << test;
    return item != nullptr ? said(run_check(*item, subject)) : "no such test";
}

// ---- Port Range over the numbers the port's gather step leaves.

struct RangeCase {
    const char* name;
    bool control_like;
    bool sample_rate;
    float minimum;
    float deflt;
    float maximum;
    const char* verdict;
};

TEST(PortRange, Cases) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr const char* INVALID = "range invalid (min <= default <= max)";
    const RangeCase cases[] = {
        {"inside", true, false, 0.0F, 0.5F, 1.0F, "pass"},
        {"at the minimum", true, false, 0.0F, 0.0F, 1.0F, "pass"},
        {"at the maximum", true, false, 0.0F, 1.0F, 1.0F, "pass"},
        {"one point", true, false, 2.0F, 2.0F, 2.0F, "pass"},
        {"below", true, false, 0.0F, -0.5F, 1.0F, INVALID},
        {"above", true, false, 0.0F, 1.5F, 1.0F, INVALID},
        {"bounds swapped", true, false, 1.0F, 0.5F, 0.0F, INVALID},
        {"NaN default", true, false, 0.0F, nan, 1.0F, INVALID},
        {"NaN bound", true, false, nan, 0.5F, 1.0F, INVALID},
        {"open range", true, false, -inf, 3.0F, inf, "pass"},
        // Bounds of lv2:sampleRate ports are fractions of 44100 Hz; the
        // default is taken as written.
        {"rate fraction", true, true, 0.0F, 440.0F, 0.5F, "pass"},
        {"rate fraction exceeded", true, true, 0.0F, 30000.0F, 0.5F, INVALID},
        {"rate default unscaled", true, true, 0.0F, 0.25F, 0.5F, "pass"},
        {"not a control port", false, false, 0.0F, 5.0F, 1.0F, "pass"},
    };
    const World world;
    const PluginSubject plugin(world, nullptr, PLUGIN);
    for (const RangeCase& c : cases) {
        PortSubject port(plugin, nullptr);
        port.control_like = c.control_like;
        port.sample_rate = c.sample_rate;
        port.minimum_number = c.minimum;
        port.default_number = c.deflt;
        port.maximum_number = c.maximum;
        EXPECT_EQ(verdict_of(port_tests, "Port Range", port), c.verdict) << c.name;
    }
}

// ---- Rules that read the world: a plugin described by a few statements.

// A bundle of one plugin, written to a temporary folder and loaded into a
// world of its own.
class Described {
public:
    explicit Described(const std::string& statements) {
        char pattern[] = "/tmp/vetter-rules-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        dir_ = pattern;
        std::ofstream(dir_ / "manifest.ttl") << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                                "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                                             << "<" << PLUGIN << "> a lv2:Plugin ; lv2:binary <none.so> ;"
                                             << " rdfs:seeAlso <plugin.ttl> .\n";
        std::ofstream(dir_ / "plugin.ttl") << "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
                                              "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                              "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
                                              "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                                              "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
                                           << statements << "\n";
        Options options;
        options.include_dirs = {dir_.string() + "/"};
        world_.load(options);
        const NodePtr uri(lilv_new_uri(world_.get(), PLUGIN));
        plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_.get()), uri.get());
        subject_.emplace(world_, plugin_, PLUGIN);
        if (plugin_ != nullptr) subject_->ports = gather_port_facts(world_, plugin_);
        parameter_.reset(lilv_new_uri(world_.get(), PARAMETER));
    }
    ~Described() {
        subject_.reset();
        parameter_.reset();
        world_.release();
        std::filesystem::remove_all(dir_);
    }
    Described(const Described&) = delete;
    Described& operator=(const Described&) = delete;

    const PluginSubject& plugin() const { return *subject_; }
    const LilvNode* parameter() const { return parameter_.get(); }
    // The port at an index, gathered as the runner gathers it.
    PortSubject port(uint32_t index) const {
        return gather_port(*subject_, lilv_plugin_get_port_by_index(plugin_, index));
    }

private:
    std::filesystem::path dir_;
    World world_;
    const LilvPlugin* plugin_ = nullptr;
    std::optional<PluginSubject> subject_;
    NodePtr parameter_;
};

struct ParameterCase {
    const char* statements;  // about <#p>
    const char* verdict;
};

std::string parameter_verdict(const char* test, const char* statements) {
    const Described d(std::string("<") + PLUGIN + "> a lv2:Plugin . <" + PARAMETER + "> " + statements + " .");
    return verdict_of(parameter_tests, test, ParameterSubject{d.plugin(), d.parameter(), true});
}

TEST(ParameterRange, Cases) {
    const ParameterCase cases[] = {
        {"rdfs:label \"p\"", "rdfs:range not found"},
        {"rdfs:range \"atom:Float\"", "rdfs:range not a URI"},
        // Ranges that are not numbers need no bounds.
        {"rdfs:range atom:String", "pass"},
        {"rdfs:range xsd:float", "pass"},
        {"rdfs:range <urn:vetter:unknown>", "rdfs:range not an lv2:Atom"},
        {"rdfs:range atom:Float ; lv2:minimum 0.0 ; lv2:maximum 1.0", "pass"},
        {"rdfs:range atom:Float ; lv2:minimum 0.5 ; lv2:maximum 0.5", "pass"},
        {"rdfs:range atom:Float ; lv2:minimum 1.0 ; lv2:maximum 0.0", "range invalid (min <= max)"},
        {"rdfs:range atom:Float ; lv2:maximum 1.0", "lv2:minimum not found"},
        {"rdfs:range atom:Float ; lv2:minimum 0.0", "lv2:maximum not found"},
        {"rdfs:range atom:Float", "lv2:maximum not found"},
        {"rdfs:range atom:Float ; lv2:minimum 0 ; lv2:maximum 1.0", "lv2:minimum not a float"},
        // A later finding replaces an earlier one: the maximum's kind over
        // the minimum's, the order of the bounds over both.
        {"rdfs:range atom:Float ; lv2:minimum 0 ; lv2:maximum 1", "lv2:maximum not a float"},
        // The integer minimum stands in as 0, so the order holds.
        {"rdfs:range atom:Double ; lv2:minimum 5 ; lv2:maximum 1.0", "lv2:minimum not a float"},
        {"rdfs:range atom:Double ; lv2:minimum 5.0 ; lv2:maximum 1.0", "range invalid (min <= max)"},
        {"rdfs:range atom:Int ; lv2:minimum 0 ; lv2:maximum 10", "pass"},
        {"rdfs:range atom:Long ; lv2:minimum 10 ; lv2:maximum -10", "range invalid (min <= max)"},
        {"rdfs:range atom:Int ; lv2:minimum 0.5 ; lv2:maximum 10", "lv2:minimum not an integer"},
        // A bound of the wrong kind stands in as 0 (minimum) or 1 (maximum).
        {"rdfs:range atom:Int ; lv2:minimum 2 ; lv2:maximum \"ten\"", "range invalid (min <= max)"},
    };
    for (const ParameterCase& c : cases) {
        EXPECT_EQ(parameter_verdict("Parameter Range", c.statements), c.verdict) << c.statements;
    }
}

TEST(ParameterScalePoints, Cases) {
    constexpr const char* NOT_UNIQUE = "lv2:scalePoint has not unique values";
    const ParameterCase cases[] = {
        {"rdfs:label \"p\"", "pass"},
        {"lv2:scalePoint [ rdf:value 1 ; rdfs:label \"one\" ] , [ rdf:value 2 ; rdfs:label \"two\" ]", "pass"},
        {"lv2:scalePoint [ rdf:value 1 ; rdfs:label \"one\" ] , [ rdf:value 1 ; rdfs:label \"uno\" ]", NOT_UNIQUE},
        // One choice written twice (the same label) is not compared.
        {"lv2:scalePoint [ rdf:value 1 ; rdfs:label \"one\" ] , [ rdf:value 2 ; rdfs:label \"one\" ]", "pass"},
        // Two points without a value have equal values.
        {"lv2:scalePoint [ rdfs:label \"one\" ] , [ rdfs:label \"two\" ]", NOT_UNIQUE},
        {"lv2:scalePoint [ rdf:value 1 ; rdfs:label \"one\" ] , [ rdfs:label \"two\" ]", "pass"},
        // Values compare as literals: 1 and 1.0 differ.
        {"lv2:scalePoint [ rdf:value 1 ; rdfs:label \"one\" ] , [ rdf:value 1.0 ; rdfs:label \"two\" ]", "pass"},
    };
    for (const ParameterCase& c : cases) {
        EXPECT_EQ(parameter_verdict("Parameter Scale Points", c.statements), c.verdict) << c.statements;
    }
}

struct PortCase {
    const char* port;  // the statements inside the port's brackets, after its index and symbol
    const char* test;
    const char* verdict;
};

TEST(PortRules, Cases) {
    constexpr const char* CONTROL_IN = "a lv2:InputPort , lv2:ControlPort ; ";
    const PortCase cases[] = {
        {"lv2:scalePoint [ rdf:value 1.0 ; rdfs:label \"a\" ] , [ rdf:value 2.0 ; rdfs:label \"b\" ]",
         "Port Scale Points", "pass"},
        {"lv2:scalePoint [ rdf:value 1.0 ; rdfs:label \"a\" ] , [ rdf:value 1.0 ; rdfs:label \"b\" ]",
         "Port Scale Points", "lv2:scalePoint has not unique values"},
        {"lv2:scalePoint [ rdf:value 1.0 ; rdfs:label \"a\" ] , [ rdf:value 2.0 ; rdfs:label \"a\" ]",
         "Port Scale Points", "lv2:scalePoint has not unique labels"},
        // Values are compared before labels within a pair.
        {"lv2:scalePoint [ rdf:value 1.0 ; rdfs:label \"a\" ] , [ rdf:value 1.0 ; rdfs:label \"a\" ]",
         "Port Scale Points", "lv2:scalePoint has not unique values"},
        {"lv2:default 0.5 ; lv2:minimum 0.0 ; lv2:maximum 1.0", "Port Range", "pass"},
        {"lv2:default 2 ; lv2:minimum 0 ; lv2:maximum 1 ; lv2:portProperty lv2:integer", "Port Range",
         "range invalid (min <= default <= max)"},
        // Without bounds the range is 0 to 1; a string stands in as nothing.
        {"lv2:default 0.5", "Port Range", "pass"},
        {"lv2:default 1.5", "Port Range", "range invalid (min <= default <= max)"},
        {"lv2:default \"2\" ; lv2:minimum 0.0 ; lv2:maximum 1.0", "Port Range", "pass"},
        // Toggled ports have no bounds of their own.
        {"lv2:default 1 ; lv2:minimum 5 ; lv2:portProperty lv2:toggled", "Port Range", "pass"},
        {"lv2:default 1 ; lv2:portProperty lv2:toggled", "Port Default",
         "number not a bool <http://lv2plug.in/ns/lv2core#default>"},
        {"lv2:default true ; lv2:portProperty lv2:toggled", "Port Default", "pass"},
        {"lv2:minimum 0.0 ; lv2:maximum 1.0", "Port Default",
         "number not found for <http://lv2plug.in/ns/lv2core#default>"},
        {"lv2:default 0.5 ; lv2:minimum 0 ; lv2:maximum 1.0", "Port Minimum",
         "number not a float for <http://lv2plug.in/ns/lv2core#minimum>"},
        {"lv2:default 2 ; lv2:minimum 0 ; lv2:maximum 4.5 ; lv2:portProperty lv2:integer", "Port Maximum",
         "number has no whole value <http://lv2plug.in/ns/lv2core#maximum>"},
    };
    for (const PortCase& c : cases) {
        const Described d(std::string("<") + PLUGIN + "> a lv2:Plugin ; lv2:port [ " + CONTROL_IN +
                          "lv2:index 0 ; lv2:symbol \"p\" ; lv2:name \"P\" ; " + c.port + " ] .");
        EXPECT_EQ(verdict_of(port_tests, c.test, d.port(0)), c.verdict) << c.test << ": " << c.port;
    }
}

}  // namespace
}  // namespace vetter
