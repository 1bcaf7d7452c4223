// The cost of knowing where each statement of the checked bundles is written:
// the index of every installed plugin's bundle read as a child reads it,
// beside serd alone over the same files with a sink that keeps nothing (the
// least any reader of those bytes pays), one byte a page as the index feeds
// it and the whole text at once.
#include <benchmark/benchmark.h>
#include <lilv/lilv.h>
#include <serd/serd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "turtle_index.h"

namespace vetter {
namespace {

struct Checked {
    std::string bundle;
    std::string uri;
};

// Every installed plugin's bundle and URI, and the texts of the files its
// index reads.
struct Corpus {
    std::vector<Checked> plugins;
    std::vector<std::string> texts;
    std::size_t bytes = 0;

    Corpus() {
        LilvWorld* world = lilv_world_new();
        lilv_world_load_all(world);
        const LilvPlugins* all = lilv_world_get_all_plugins(world);
        LILV_FOREACH (plugins, it, all) {
            const LilvPlugin* plugin = lilv_plugins_get(all, it);
            plugins.push_back(
                {lilv_node_as_uri(lilv_plugin_get_bundle_uri(plugin)), lilv_node_as_uri(lilv_plugin_get_uri(plugin))});
        }
        lilv_world_free(world);
        for (const Checked& checked : plugins) {
            const std::string subjects[] = {checked.uri};
            const TurtleIndex index = TurtleIndex::read_bundle(checked.bundle, subjects);
            for (const TurtleFile& file : index.files()) {
                std::ostringstream text;
                text << std::ifstream(std::string(file.path)).rdbuf();
                texts.push_back(std::move(text).str());
                bytes += texts.back().size();
            }
        }
        if (plugins.empty()) std::abort();
    }
};

const Corpus& corpus() {
    static const Corpus c;
    return c;
}

void read_indices(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        std::size_t statements = 0;
        for (const Checked& checked : c.plugins) {
            const std::string subjects[] = {checked.uri};
            statements += TurtleIndex::read_bundle(checked.bundle, subjects).statements().size();
        }
        benchmark::DoNotOptimize(statements);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
    state.counters["plugins"] = static_cast<double>(c.plugins.size());
}

SerdStatus keep_nothing(void*, SerdStatementFlags, const SerdNode*, const SerdNode*, const SerdNode*, const SerdNode*,
                        const SerdNode*, const SerdNode*) {
    return SERD_SUCCESS;
}

struct ByteSource {
    const std::string* text;
    std::size_t at = 0;
};

std::size_t one_byte(void* buffer, std::size_t, std::size_t, void* stream) {
    auto* source = static_cast<ByteSource*>(stream);
    if (source->at >= source->text->size()) return 0;
    *static_cast<char*>(buffer) = (*source->text)[source->at++];
    return 1;
}

int no_error(void*) { return 0; }

// serd over the same files; state.range(0) 1: one byte a page, 0: the whole
// text.
void serd_alone(benchmark::State& state) {
    const Corpus& c = corpus();
    const bool bytewise = state.range(0) != 0;
    const auto* name = reinterpret_cast<const uint8_t*>("file:///bench.ttl");
    for (auto _ : state) {
        for (const std::string& text : c.texts) {
            SerdReader* reader =
                serd_reader_new(SERD_TURTLE, nullptr, nullptr, nullptr, nullptr, keep_nothing, nullptr);
            if (bytewise) {
                ByteSource source{&text};
                serd_reader_read_source(reader, one_byte, no_error, &source, name, 1);
            } else {
                serd_reader_read_string(reader, reinterpret_cast<const uint8_t*>(text.c_str()));
            }
            serd_reader_free(reader);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

BENCHMARK(read_indices)->Unit(benchmark::kMillisecond);
BENCHMARK(serd_alone)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vetter

BENCHMARK_MAIN();
