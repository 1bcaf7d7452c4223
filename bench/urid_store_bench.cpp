// The URID store against the map a host might write instead: a mutex around
// an unordered_map, with a vector for unmap. Both are measured mapping URIs
// they already hold (the path plugins take at run time) and URIs they do not
// hold yet (instantiation), from 1 to 16 threads; unmap of held URIDs beside.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "urid_store.h"

namespace vetter {
namespace {

class ReferenceMap {
public:
    LV2_URID map(const char* uri) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto [it, inserted] = ids_.try_emplace(uri, static_cast<LV2_URID>(uris_.size() + 1));
        if (inserted) uris_.push_back(&it->first);
        return it->second;
    }
    const char* unmap(LV2_URID urid) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return urid == 0 || urid > uris_.size() ? nullptr : uris_[urid - 1]->c_str();
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, LV2_URID> ids_;
    std::vector<const std::string*> uris_;
};

struct StoreDeleter {
    void operator()(UridStore* store) const { urid_store_destroy(store); }
};

// The two maps behind one face, each fresh when constructed.
struct Store {
    std::unique_ptr<UridStore, StoreDeleter> store{urid_store_create()};
    LV2_URID map(const char* uri) { return urid_map(store.get(), uri); }
    const char* unmap(LV2_URID urid) { return urid_unmap(store.get(), urid); }
};
struct Reference {
    ReferenceMap ref;
    LV2_URID map(const char* uri) { return ref.map(uri); }
    const char* unmap(LV2_URID urid) { return ref.unmap(urid); }
};

// URIs shaped like the ones plugins map: a namespace and a term.
std::vector<std::string> make_uris(const std::string& prefix, std::size_t count) {
    std::vector<std::string> uris;
    uris.reserve(count);
    for (std::size_t k = 0; k < count; ++k) uris.push_back(prefix + std::to_string(k));
    return uris;
}

constexpr std::size_t HIT_URIS = 1024;

const std::vector<std::string>& hit_uris() {
    static const std::vector<std::string> uris = make_uris("http://example.org/plugins/sampler#parameter", HIT_URIS);
    return uris;
}

// One map of each kind, filled once with the hit URIs and shared by every
// thread count, with the URIDs it gave them.
template <class Map>
struct Filled {
    Map map;
    std::vector<LV2_URID> urids;

    static Filled& get() {
        static Filled filled;
        static const bool done = [] {
            for (const std::string& uri : hit_uris()) filled.urids.push_back(filled.map.map(uri.c_str()));
            return true;
        }();
        benchmark::DoNotOptimize(done);
        return filled;
    }
};

// Each thread starts at another point of the list.
std::size_t first_index(const benchmark::State& state) { return static_cast<std::size_t>(state.thread_index()) * 97; }

template <class Map>
void map_stored(benchmark::State& state) {
    Map& map = Filled<Map>::get().map;
    const std::vector<std::string>& uris = hit_uris();
    std::size_t k = first_index(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.map(uris[k % HIT_URIS].c_str()));
        ++k;
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Map>
void unmap_stored(benchmark::State& state) {
    Filled<Map>& filled = Filled<Map>::get();
    std::size_t k = first_index(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(filled.map.unmap(filled.urids[k % HIT_URIS]));
        ++k;
    }
    state.SetItemsProcessed(state.iterations());
}

// Every iteration maps count new URIs into a fresh map, split over the
// threads; only the mapping is timed, from the moment all threads are ready.
template <class Map>
void map_new(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const auto count = static_cast<std::size_t>(state.range(1));
    const std::vector<std::string> uris = make_uris("http://example.org/plugins/new#term", count);
    for (auto _ : state) {
        Map map;
        std::latch ready(static_cast<std::ptrdiff_t>(threads) + 1);
        std::latch done(static_cast<std::ptrdiff_t>(threads));
        std::atomic<bool> go{false};
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                ready.count_down();
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                for (std::size_t k = t; k < count; k += threads) {
                    benchmark::DoNotOptimize(map.map(uris[k].c_str()));
                }
                done.count_down();
            });
        }
        ready.arrive_and_wait();
        const auto start = std::chrono::steady_clock::now();
        go.store(true, std::memory_order_release);
        done.wait();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}

void new_uri_args(benchmark::internal::Benchmark* b) {
    // 4096 new URIs fit the main table; 20000 run well into the overflow.
    for (const int64_t count : {4096, 20000}) {
        for (const int64_t threads : {1, 2, 4, 8, 16}) b->Args({threads, count});
    }
    b->ArgNames({"threads", "uris"})->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK_TEMPLATE(map_stored, Store)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK_TEMPLATE(map_stored, Reference)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK_TEMPLATE(unmap_stored, Store)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK_TEMPLATE(unmap_stored, Reference)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK_TEMPLATE(map_new, Store)->Apply(new_uri_args);
BENCHMARK_TEMPLATE(map_new, Reference)->Apply(new_uri_args);

}  // namespace
}  // namespace vetter

BENCHMARK_MAIN();
