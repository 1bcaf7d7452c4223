// The port table over every port of plugins with many control ports, with
// the plugin-wide facts gathered once before the port loop (as the runner
// does) and gathered again for each port (as a port table without them would).
// The second grows with the square of the ports.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "checks/subjects.h"
#include "world.h"

namespace vetter {
namespace {

// Both generated Turtle files use this as their subject and the constructor looks the plugin up by
// it, so all three must agree.
constexpr const char* PLUGIN = "http://example.org/vetter/bench/many_ports";

// The manifest points at plugin.ttl through rdfs:seeAlso, and the ports are described there. No
// none.so is written: the plugin can be described, not run.
void write_bundle(const std::filesystem::path& dir, int n_ports) {
    std::ofstream(dir / "manifest.ttl") << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                                        << "<" << PLUGIN << "> a lv2:Plugin ; lv2:binary <none.so> ;"
                                        << " rdfs:seeAlso <plugin.ttl> .\n";
    std::ofstream ttl(dir / "plugin.ttl");
    ttl << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
        << "<" << PLUGIN << "> a lv2:Plugin ; lv2:port ";
    for (int i = 0; i < n_ports; ++i) {
        // Indices run from 0 without a gap and each symbol is unique, as LV2 asks of a plugin's
        // ports. The separator comes before every port but the first, so two ports give "[ index 0
        // ] , [ index 1 ]".
        ttl << (i == 0 ? "" : " , ") << "[ a lv2:InputPort , lv2:ControlPort ; lv2:index " << i << " ; lv2:symbol \"p"
            << i << "\" ; lv2:name \"P" << i << "\" ; rdfs:comment \"A control.\""
            << " ; units:unit units:db ; lv2:default 0.0 ; lv2:minimum -1.0 ; lv2:maximum 1.0 ]";
    }
    ttl << " .\n";
}

// A world with the installed LV2 bundles and one generated plugin.
class ManyPorts {
public:
    explicit ManyPorts(int n_ports) {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/vetter-port-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        dir_ = pattern;
        write_bundle(dir_, n_ports);
        Options options;
        options.include_dirs = {dir_.string() + "/"};
        world.load(options);
        const NodePtr uri(lilv_new_uri(world.get(), PLUGIN));
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world.get()), uri.get());
        // Stops the program if lilv did not take every port; otherwise the timings would be filed
        // under a port count that was never loaded.
        if (plugin == nullptr || lilv_plugin_get_num_ports(plugin) != static_cast<uint32_t>(n_ports)) std::abort();
    }
    ~ManyPorts() {
        // The world is released while the bundle's files still exist, and only then is the
        // directory deleted.
        world.release();
        std::filesystem::remove_all(dir_);
    }
    // A copy would delete the same directory a second time.
    ManyPorts(const ManyPorts&) = delete;
    ManyPorts& operator=(const ManyPorts&) = delete;

    World world;
    const LilvPlugin* plugin = nullptr;

private:
    std::filesystem::path dir_;
};

// Keeps one world for each port count until the program exits. The library may call a benchmark
// function several times while it settles the iteration count, and both benchmarks use the same
// sizes, so loading is paid once and stays outside the timed loops.
ManyPorts& many_ports(int n_ports) {
    static std::map<int, std::unique_ptr<ManyPorts>> worlds;
    auto& world = worlds[n_ports];
    if (!world) world = std::make_unique<ManyPorts>(n_ports);
    return *world;
}

// Every check of the port table on one port; counts the findings so that
// nothing is optimised away.
int run_port_table(const PluginSubject& subject, const LilvPort* port) {
    int findings = 0;
    // Gathered once for the port and shared by every check in the table.
    const PortSubject s = gather_port(subject, port);
    for (const TestItem& item : port_tests) findings += run_check(item, s).finding != nullptr ? 1 : 0;
    return findings;
}

void BM_PortTablePrepared(benchmark::State& state) {
    ManyPorts& m = many_ports(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The subject and its port facts are built inside the timed loop, so their cost counts,
        // but once an iteration: 1024 ports mean one gathering and 1024 runs of the table.
        PluginSubject subject(m.world, m.plugin, PLUGIN);
        subject.ports = gather_port_facts(m.world, m.plugin);
        const uint32_t n_ports = lilv_plugin_get_num_ports(m.plugin);
        int findings = 0;
        for (uint32_t i = 0; i < n_ports; ++i)
            findings += run_port_table(subject, lilv_plugin_get_port_by_index(m.plugin, i));
        benchmark::DoNotOptimize(findings);
    }
    // The port count is the N against which Complexity() fits the growth.
    state.SetComplexityN(state.range(0));
}
// The sizes are 16, 64, 256 and 1024 ports.
BENCHMARK(BM_PortTablePrepared)->RangeMultiplier(4)->Range(16, 1024)->Unit(benchmark::kMillisecond)->Complexity();

void BM_PortTableUnprepared(benchmark::State& state) {
    ManyPorts& m = many_ports(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const uint32_t n_ports = lilv_plugin_get_num_ports(m.plugin);
        int findings = 0;
        for (uint32_t i = 0; i < n_ports; ++i) {
            // Built anew for each port, so 1024 ports mean 1024 gatherings an iteration. The rest
            // matches the prepared benchmark, which leaves the gathering as the difference between
            // the two.
            PluginSubject subject(m.world, m.plugin, PLUGIN);
            subject.ports = gather_port_facts(m.world, m.plugin);
            findings += run_port_table(subject, lilv_plugin_get_port_by_index(m.plugin, i));
        }
        benchmark::DoNotOptimize(findings);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PortTableUnprepared)->RangeMultiplier(4)->Range(16, 1024)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
}  // namespace vetter

BENCHMARK_MAIN();
