#include "urid_store.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vocab.h"

namespace vetter {
namespace {

constexpr LV2_URID FIRST_DYNAMIC = 412;
constexpr uint32_t MAIN_SLOTS = 8192;
constexpr LV2_URID FIRST_OVERFLOW = FIRST_DYNAMIC + MAIN_SLOTS;

struct StoreDeleter {
    void operator()(UridStore* store) const { EXPECT_EQ(urid_store_destroy(store), 0u); }
};
using StorePtr = std::unique_ptr<UridStore, StoreDeleter>;

// Every store of these tests ends with its usage back at 0.
StorePtr fresh_store() {
    StorePtr store(urid_store_create());
    EXPECT_NE(store, nullptr);
    return store;
}

LV2_URID map(const StorePtr& store, const char* uri) { return urid_map(store.get(), uri); }
const char* unmap(const StorePtr& store, LV2_URID urid) { return urid_unmap(store.get(), urid); }

TEST(UridHash, ReferenceValues) {
    const struct {
        std::string uri;
        uint32_t hash;
    } cases[] = {
        {"", 0x9eef8810},
        {"http://example.org/a", 0xe39a2977},
        // No block step and eight word steps; one block step and a 1-byte tail.
        {std::string(64, 'h'), 0x6f9fbcf0},
        {std::string(65, 'h'), 0x2862b3aa},
        // Tails of strings shorter than a word, and of longer ones.
        {"a", 0x17d1ea93},
        {"urn:abc", 0x1e92acf4},
        {"http://x.org", 0x129d7e86},
        {"http://lv2plug.in/ns/ext/urid#map", 0x5e58616c},
    };
    for (const auto& c : cases) EXPECT_EQ(urid_hash(c.uri.data(), c.uri.size()), c.hash) << c.uri;
}

TEST(UridStore, ReferenceSequenceOnFreshStore) {
    StorePtr store = fresh_store();
    EXPECT_EQ(urid_store_usage(store.get()), 411u);
    EXPECT_EQ(map(store, "http://lv2plug.in/ns/ext/urid#map"), 404u);
    EXPECT_EQ(map(store, ""), 2476u);
    EXPECT_EQ(map(store, "http://example.org/a"), 2835u);
    EXPECT_EQ(map(store, "http://example.org/p3"), 2989u);
    const uint32_t usage = urid_store_usage(store.get());
    EXPECT_EQ(usage, 414u);
    EXPECT_EQ(map(store, "http://example.org/a"), 2835u);
    EXPECT_EQ(urid_store_usage(store.get()), usage);
}

TEST(UridStore, VocabularyKeepsItsIdentifiers) {
    StorePtr store = fresh_store();
    for (LV2_URID u = 1; u < VOCAB_SIZE; ++u) {
        EXPECT_EQ(unmap(store, u), vocab_uris[u]) << u;
    }
    for (LV2_URID u = 1; u < VOCAB_SIZE; ++u) {
        const std::string copy = vocab_uris[u];
        EXPECT_EQ(map(store, copy.c_str()), u) << copy;
    }
    EXPECT_EQ(urid_store_usage(store.get()), 411u);
}

TEST(UridStore, EdgeCases) {
    StorePtr store = fresh_store();
    EXPECT_EQ(map(store, nullptr), 0u);
    EXPECT_EQ(unmap(store, 0), nullptr);
    EXPECT_EQ(unmap(store, FIRST_OVERFLOW), nullptr);
    EXPECT_EQ(unmap(store, std::numeric_limits<LV2_URID>::max()), nullptr);
    EXPECT_EQ(urid_store_map(store.get())->handle, store.get());
    EXPECT_EQ(urid_store_map(store.get())->map, &urid_map);
    EXPECT_EQ(urid_store_unmap(store.get())->handle, store.get());
    EXPECT_EQ(urid_store_unmap(store.get())->unmap, &urid_unmap);

    // Near misses of vocabulary terms are URIs of their own.
    const char* near_misses[] = {
        "http://lv2plug.in/ns/ext/urid#Map",
        "HTTP://lv2plug.in/ns/ext/urid#map",
        "http://lv2plug.in/ns/ext/data-access#",
        "http://lv2plug.in/ns/ext/urid#map#",
    };
    std::set<LV2_URID> seen;
    for (const char* uri : near_misses) {
        const std::string caller(uri);
        const LV2_URID urid = map(store, caller.c_str());
        EXPECT_GE(urid, FIRST_DYNAMIC) << uri;
        EXPECT_TRUE(seen.insert(urid).second) << uri;
        const char* stored = unmap(store, urid);
        EXPECT_STREQ(stored, uri);
        EXPECT_NE(stored, caller.c_str());
    }
    EXPECT_EQ(urid_store_usage(store.get()), 411u + std::size(near_misses));

    // A free slot of the main table names no URI.
    LV2_URID free_urid = FIRST_DYNAMIC;
    while (unmap(store, free_urid) != nullptr) ++free_urid;
    EXPECT_LT(free_urid, FIRST_OVERFLOW);
}

// URIs of lengths around the hash's 64-byte block, enough to fill the main
// table and spill well into the overflow.
const std::vector<std::string>& many_uris() {
    static const std::vector<std::string> uris = [] {
        std::vector<std::string> v;
        constexpr int count = 20000;
        v.reserve(count);
        for (int k = 0; k < count; ++k) {
            v.push_back("http://example.org/many/" + std::to_string(k) + std::string(k % 50, 'x'));
        }
        return v;
    }();
    return uris;
}

// The main table as its numbering is defined: quadratic probing h + i*i over
// all 8192 steps, after the vocabulary; no slot when the sequence is full. A
// URI already held keeps its slot; any other goes to the first free slot of
// its sequence.
class PlainProbing {
public:
    PlainProbing() {
        for (LV2_URID u = 1; u < VOCAB_SIZE; ++u) insert(vocab_uris[u]);
    }
    std::optional<uint32_t> insert(const std::string& uri) {
        if (const auto it = held_.find(uri); it != held_.end()) return it->second;
        // A full table has no free slot in any sequence.
        if (held_.size() == MAIN_SLOTS) return std::nullopt;
        const uint32_t h = urid_hash(uri.data(), uri.size());
        for (uint32_t i = 0; i < MAIN_SLOTS; ++i) {
            const uint32_t x = (h + i * i) & (MAIN_SLOTS - 1);
            if (taken_[x]) continue;
            taken_[x] = true;
            held_.emplace(uri, x);
            return x;
        }
        return std::nullopt;
    }

private:
    std::unordered_map<std::string, uint32_t> held_;
    std::vector<bool> taken_ = std::vector<bool>(MAIN_SLOTS);
};

// What plain probing gives each of many_uris(), mapped in order: the URID, or 0
// for a URI that finds no slot there.
const std::vector<LV2_URID>& plain_probing_urids() {
    static const std::vector<LV2_URID> urids = [] {
        PlainProbing model;
        std::vector<LV2_URID> v;
        for (const std::string& uri : many_uris()) {
            const std::optional<uint32_t> slot = model.insert(uri);
            v.push_back(slot ? FIRST_DYNAMIC + *slot : 0);
        }
        return v;
    }();
    return urids;
}

// Every URI has a URID of its own, and unmapping it gives the URI back.
void expect_distinct_round_trips(const StorePtr& store, const std::vector<LV2_URID>& urids) {
    const std::vector<std::string>& uris = many_uris();
    ASSERT_EQ(urids.size(), uris.size());
    std::set<LV2_URID> seen;
    for (std::size_t k = 0; k < uris.size(); ++k) {
        ASSERT_GE(urids[k], FIRST_DYNAMIC) << uris[k];
        ASSERT_TRUE(seen.insert(urids[k]).second) << uris[k];
        ASSERT_STREQ(unmap(store, urids[k]), uris[k].c_str());
    }
    // Each URI was stored once.
    EXPECT_EQ(urid_store_usage(store.get()), 411u + uris.size());
}

// The URIs that fit the main table keep the URIDs of plain probing; the others
// are numbered in the overflow.
void expect_plain_numbering(const std::vector<LV2_URID>& urids) {
    const std::vector<LV2_URID>& plain = plain_probing_urids();
    std::size_t fitting = 0;
    for (std::size_t k = 0; k < urids.size(); ++k) {
        if (plain[k] != 0) {
            ASSERT_EQ(urids[k], plain[k]) << many_uris()[k];
            ++fitting;
        } else {
            ASSERT_GE(urids[k], FIRST_OVERFLOW) << many_uris()[k];
        }
    }
    // Both paths are taken, and the main table is nearly full.
    EXPECT_GT(fitting, 7000u);
    EXPECT_LT(fitting, urids.size());
}

TEST(UridStore, FittingUrisKeepTheirNumbersAndTheRestOverflow) {
    StorePtr store = fresh_store();
    std::vector<LV2_URID> urids;
    for (const std::string& uri : many_uris()) urids.push_back(map(store, uri.c_str()));
    expect_distinct_round_trips(store, urids);
    expect_plain_numbering(urids);
    for (std::size_t k = 0; k < urids.size(); ++k) {
        ASSERT_EQ(map(store, many_uris()[k].c_str()), urids[k]);
    }
    EXPECT_EQ(unmap(store, std::numeric_limits<LV2_URID>::max()), nullptr);
}

uint32_t home_of(const std::string& uri) { return urid_hash(uri.data(), uri.size()) & (MAIN_SLOTS - 1); }

// For every slot of the main table, a URI whose hash makes it its home.
std::vector<std::string> uri_per_home() {
    std::vector<std::string> by_home(MAIN_SLOTS);
    std::size_t missing = MAIN_SLOTS;
    for (int n = 0; missing > 0; ++n) {
        std::string uri = "urn:home:" + std::to_string(n);
        std::string& entry = by_home[home_of(uri)];
        if (!entry.empty()) continue;
        entry = std::move(uri);
        --missing;
    }
    return by_home;
}

// The slots that h + i*i reaches for i from 0 to 8191, in the order it first
// reaches them.
std::vector<uint32_t> sequence_slots(uint32_t h) {
    std::vector<uint32_t> order;
    std::vector<bool> seen(MAIN_SLOTS);
    for (uint32_t i = 0; i < MAIN_SLOTS; ++i) {
        const uint32_t x = (h + i * i) & (MAIN_SLOTS - 1);
        if (seen[x]) continue;
        seen[x] = true;
        order.push_back(x);
    }
    return order;
}

std::string uri_with_home(const std::string& prefix, uint32_t home) {
    for (int n = 0;; ++n) {
        std::string uri = prefix + std::to_string(n);
        if (home_of(uri) == home) return uri;
    }
}

// Two URIs of one home whose sequence is taken but for the slot it reaches
// last: the first URI lands there, the second overflows.
TEST(UridStore, ProbesEverySlotItsSequenceReaches) {
    StorePtr store = fresh_store();
    std::vector<uint32_t> order;
    for (uint32_t home = 0; order.empty() || unmap(store, FIRST_DYNAMIC + order.back()) != nullptr; ++home) {
        order = sequence_slots(home);
    }
    // The squares modulo 8192 take 1367 values.
    EXPECT_EQ(order.size(), 1367u);
    const std::string first = uri_with_home("http://example.org/last-slot/", order.front());
    const std::string second = uri_with_home("http://example.org/same-home/", order.front());
    const std::vector<std::string> by_home = uri_per_home();
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        if (unmap(store, FIRST_DYNAMIC + order[k]) != nullptr) continue;
        ASSERT_EQ(map(store, by_home[order[k]].c_str()), FIRST_DYNAMIC + order[k]);
    }
    EXPECT_EQ(map(store, first.c_str()), FIRST_DYNAMIC + order.back());
    EXPECT_GE(map(store, second.c_str()), FIRST_OVERFLOW);
    EXPECT_EQ(map(store, first.c_str()), FIRST_DYNAMIC + order.back());
}

// Maps all URIs from each thread, every thread starting at another point of
// the list, so that threads store different URIs and meet on the same ones.
std::vector<std::vector<LV2_URID>> map_from_threads(const StorePtr& store, const std::vector<std::string>& uris,
                                                    unsigned threads) {
    std::vector<std::vector<LV2_URID>> got(threads, std::vector<LV2_URID>(uris.size()));
    std::latch start(threads);
    {
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                start.arrive_and_wait();
                const std::size_t n = uris.size();
                for (std::size_t j = 0; j < n; ++j) {
                    const std::size_t k = (j + t * n / threads) % n;
                    got[t][k] = map(store, uris[k].c_str());
                }
            });
        }
    }
    return got;
}

void expect_threads_agree(const std::vector<std::vector<LV2_URID>>& got) {
    for (std::size_t t = 1; t < got.size(); ++t) {
        for (std::size_t k = 0; k < got[0].size(); ++k) ASSERT_EQ(got[t][k], got[0][k]) << t << " " << k;
    }
}

TEST(UridStore, ThreadsAgreeOnNewUris) {
    StorePtr store = fresh_store();
    std::vector<std::string> uris;
    constexpr int count = 3000;
    uris.reserve(count);
    for (int k = 0; k < count; ++k) uris.push_back("urn:threads:" + std::to_string(k));
    const auto got = map_from_threads(store, uris, 16);
    expect_threads_agree(got);
    std::set<LV2_URID> seen;
    for (std::size_t k = 0; k < uris.size(); ++k) {
        ASSERT_GE(got[0][k], FIRST_DYNAMIC);
        ASSERT_LT(got[0][k], FIRST_OVERFLOW);
        ASSERT_TRUE(seen.insert(got[0][k]).second);
        ASSERT_STREQ(unmap(store, got[0][k]), uris[k].c_str());
    }
    EXPECT_EQ(urid_store_usage(store.get()), 411u + uris.size());
}

// The main table as it ended up: each slot's URI and its hash.
struct HeldUri {
    const char* uri;
    uint32_t hash;
};
std::vector<HeldUri> main_table(const StorePtr& store) {
    std::vector<HeldUri> held;
    for (uint32_t x = 0; x < MAIN_SLOTS; ++x) {
        const char* uri = unmap(store, FIRST_DYNAMIC + x);
        held.push_back({uri, uri == nullptr ? 0 : urid_hash(uri, std::strlen(uri))});
    }
    return held;
}

// Where probing puts a URI, whatever the order of insertion: every slot of its
// main sequence before its own holds another URI, and a URI in the overflow
// found its whole sequence holding others. The squares modulo 8192 repeat with
// period 4096 and (4096 - i)^2 = i^2 there, so i up to 2048 reaches them all.
void expect_placed_by_probing(const std::vector<HeldUri>& held, const std::string& uri, LV2_URID urid) {
    const uint32_t h = urid_hash(uri.data(), uri.size());
    for (uint32_t i = 0; i <= 2048; ++i) {
        const uint32_t x = (h + i * i) & (MAIN_SLOTS - 1);
        if (FIRST_DYNAMIC + x == urid) return;
        if (held[x].uri == nullptr || (held[x].hash == h && uri == held[x].uri)) {
            FAIL() << uri << " passed slot " << x;
        }
    }
    ASSERT_GE(urid, FIRST_OVERFLOW) << uri;
}

TEST(UridStore, OverflowFromFreeRunningThreads) {
    StorePtr store = fresh_store();
    const auto got = map_from_threads(store, many_uris(), 4);
    expect_threads_agree(got);
    expect_distinct_round_trips(store, got[0]);
    const std::vector<HeldUri> held = main_table(store);
    for (std::size_t k = 0; k < got[0].size(); ++k) {
        expect_placed_by_probing(held, many_uris()[k], got[0][k]);
        if (testing::Test::HasFatalFailure()) return;
    }
}

// Threads map the URIs in lockstep, all racing for each URI in turn, so the
// order of insertion is the sequential one while every slot, table and
// overflow allocation is contended.
TEST(UridStore, LockstepThreadsMatchSequentialRun) {
    std::vector<LV2_URID> sequential;
    {
        StorePtr store = fresh_store();
        for (const std::string& uri : many_uris()) sequential.push_back(map(store, uri.c_str()));
    }
    constexpr unsigned THREADS = 4;
    StorePtr store = fresh_store();
    const std::vector<std::string>& uris = many_uris();
    std::vector<std::vector<LV2_URID>> got(THREADS, std::vector<LV2_URID>(uris.size()));
    std::barrier step(THREADS);
    {
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < THREADS; ++t) {
            workers.emplace_back([&, t] {
                for (std::size_t k = 0; k < uris.size(); ++k) {
                    step.arrive_and_wait();
                    got[t][k] = map(store, uris[k].c_str());
                }
            });
        }
    }
    expect_threads_agree(got);
    // The sequential run numbers the URIs that fit the main table as plain
    // probing does (FittingUrisKeepTheirNumbersAndTheRestOverflow).
    EXPECT_EQ(got[0], sequential);
    expect_distinct_round_trips(store, got[0]);
}

}  // namespace
}  // namespace vetter
