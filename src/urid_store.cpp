#include "urid_store.h"

#include "vocab.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vetter {
namespace {

constexpr uint32_t SLOT_COUNT = 8192;

struct UridSlot {
    std::atomic<char*> uri;
    uint32_t static_urid;
};

using AllocFn = void* (*)(void* user_data, std::size_t size);
using FreeFn = void (*)(void* user_data, void* mem);

void* default_alloc(void*, std::size_t size) { return std::malloc(size); }
void default_free(void*, void* mem) { std::free(mem); }

}  // namespace

struct UridStore {
    uint32_t slot_count;
    uint32_t mask;
    std::atomic<uint32_t> usage;
    AllocFn alloc_fn;
    FreeFn free_fn;
    void* user_data;
    LV2_URID_Map map;
    LV2_URID_Unmap unmap;
    uint32_t static_count;
    const char* const* static_uris;
    UridSlot slots[SLOT_COUNT];
};

namespace {

inline uint64_t mum(uint64_t a, uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r >> 64) + static_cast<uint64_t>(r);
}

inline uint64_t read_word(const unsigned char* p) {
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
    return w;
}

constexpr uint64_t SEED = 12345;
constexpr uint64_t START_PRIME = 0xc42b5e2e6480b23bULL;
constexpr uint64_t BLOCK_PRIME = 0x7b51ec3d22f7096fULL;
constexpr uint64_t TAIL_PRIME = 0xaf47d47c99b1461bULL;
constexpr uint64_t PRIMES[8] = {
    0x9ebdcae10d981691ULL, 0x32b9b9b97a27ac7dULL, 0x29b5584d83d35bbdULL, 0x4b04e0e61401255fULL,
    0x25e8f7b1f1c9d027ULL, 0x80d4c8c000f3e881ULL, 0xbd1255431904b9ddULL, 0x8a3bd4485eee6d81ULL,
};

}  // namespace

uint32_t urid_hash(const char* uri, std::size_t len) {
    const auto* p = reinterpret_cast<const unsigned char*>(uri);
    uint64_t h = mum(SEED + len, START_PRIME);
    while (len > 64) {
        uint64_t w[8];
        for (int j = 0; j < 8; ++j) w[j] = read_word(p + 8 * j);
        h = mum(h ^ mum(w[0] ^ PRIMES[0], w[1] ^ PRIMES[1]) ^ mum(w[2] ^ PRIMES[2], w[3] ^ PRIMES[3]) ^
                    mum(w[4] ^ PRIMES[4], w[5] ^ PRIMES[5]) ^ mum(w[6] ^ PRIMES[6], w[7] ^ PRIMES[7]),
                BLOCK_PRIME);
        p += 64;
        len -= 64;
    }
    const std::size_t words = len / 8;
    for (std::size_t j = 0; j < words; ++j) {
        h ^= mum(read_word(p), PRIMES[j]);
        p += 8;
    }
    len -= words * 8;
    if (len > 0) {
        uint64_t t = 0;
        for (std::size_t i = len; i-- > 0;) t = (t << 8) | p[i];
        h ^= mum(t, TAIL_PRIME);
    }
    h = mum(h, h);
    return static_cast<uint32_t>(h);
}

LV2_URID urid_store_insert(UridStore* store, const char* uri) {
    const std::size_t n = std::strlen(uri);
    const uint32_t h = urid_hash(uri, n);
    char* copy = nullptr;
    uint32_t x = h & store->mask;
    for (uint32_t i = 0;;) {
        UridSlot& slot = store->slots[x];
        char* cur = slot.uri.load(std::memory_order_acquire);
        bool found = false;
        if (cur == nullptr) {
            if (copy == nullptr) {
                copy = static_cast<char*>(store->alloc_fn(store->user_data, n + 1));
                if (copy == nullptr) return 0;
                std::memcpy(copy, uri, n + 1);
            }
            if (slot.uri.compare_exchange_strong(cur, copy, std::memory_order_seq_cst,
                                                 std::memory_order_acquire)) {
                store->usage.fetch_add(1);
                return slot.static_urid != 0 ? slot.static_urid : store->static_count + x;
            }
        }
        found = std::strcmp(cur, uri) == 0;
        if (found) {
            if (copy != nullptr) store->free_fn(store->user_data, copy);
            return slot.static_urid != 0 ? slot.static_urid : store->static_count + x;
        }
        ++i;
        if (i == store->slot_count) {
            if (copy != nullptr) store->free_fn(store->user_data, copy);
            return 0;
        }
        x = (h + i * i) & store->mask;
    }
}

UridStore* urid_store_create() {
    void* mem = std::calloc(1, sizeof(UridStore));
    if (mem == nullptr) return nullptr;
    auto* store = new (mem) UridStore;
    store->slot_count = SLOT_COUNT;
    store->mask = SLOT_COUNT - 1;
    store->usage.store(0);
    store->alloc_fn = default_alloc;
    store->free_fn = default_free;
    store->user_data = nullptr;
    store->map = {store, urid_map};
    store->unmap = {store, urid_unmap};
    store->static_count = VOCAB_SIZE;
    store->static_uris = vocab_uris.data();
    mlock(store, sizeof(UridStore));
    for (LV2_URID u = 1; u < VOCAB_SIZE; ++u) {
        const LV2_URID got = urid_store_insert(store, vocab_uris[u]);
        store->slots[got - VOCAB_SIZE].static_urid = u;
    }
    return store;
}

void urid_store_destroy(UridStore* store) {
    if (store == nullptr) return;
    for (UridSlot& slot : store->slots) {
        char* uri = slot.uri.load(std::memory_order_acquire);
        if (uri != nullptr) {
            store->usage.fetch_sub(1);
            store->free_fn(store->user_data, uri);
        }
    }
    munlock(store, sizeof(UridStore));
    store->~UridStore();
    std::free(store);
}

LV2_URID urid_map(LV2_URID_Map_Handle handle, const char* uri) {
    if (uri == nullptr) return 0;
    return urid_store_insert(static_cast<UridStore*>(handle), uri);
}

const char* urid_unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid) {
    const auto* store = static_cast<const UridStore*>(handle);
    if (urid == 0) return nullptr;
    if (urid < store->static_count) return store->static_uris[urid];
    const uint32_t k = urid - store->static_count;
    if (k >= store->slot_count) return nullptr;
    return store->slots[k].uri.load(std::memory_order_acquire);
}

LV2_URID_Map* urid_store_map(UridStore* store) { return &store->map; }
LV2_URID_Unmap* urid_store_unmap(UridStore* store) { return &store->unmap; }
uint32_t urid_store_usage(const UridStore* store) { return store->usage.load(); }

}  // namespace vetter
