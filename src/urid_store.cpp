#include "urid_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "vocab.h"

// Why a URI is never stored twice, however many threads map it at once.
//
// Every thread that maps a URI walks the same tables in the same order (the
// main table, then the overflow tables from the first) and, in each table, the
// same probe positions in the same order. It stops at the first position whose
// slot holds the URI or can be claimed for it; a slot is claimed by one
// compare-and-swap from free to a copy and never changes afterwards. Two
// threads that race for a free slot with the same URI: one swap wins, the
// loser reads the winner's string, finds it equal and takes that slot.
//
// A thread moves on to the next table only after it has seen every probe
// position of the URI in this table hold another URI. Those slots keep those
// URIs for good, so no thread can ever store the URI in this table afterwards,
// and none stored it before (a slot holding it would have been found there, or
// been free when visited and then claimed by this very thread). Every thread
// therefore reaches the same verdict about a table: either it holds the URI in
// one slot, or it never will. In particular, while one thread inserts a URI
// into an overflow table, another thread that maps the same URI and finds the
// main table's sequence full cannot store it there: the first thread found the
// same slots holding the same other URIs. It follows it into the overflow and
// meets it at the same slot.
//
// A recorded reach (see record_reach) shortens the walk through the main
// table without changing the verdict. It is recorded only once every slot of
// the sequence holds a URI whose hash the recording thread sees (it probed
// them all, or it took the table's last free slot), so the sequence will
// never change; a URI of that home can only be stored in that sequence, and
// the reach covers the last slot whose hash names the home. A thread that
// finds the URI in none of the slots up to the reach knows that the main table
// will never hold it, exactly as if it had seen the whole sequence.
//
// Overflow tables are allocated when a URI first needs one and published with
// one compare-and-swap on the link that leads to them; a thread that loses
// that race frees its table and uses the winner's, so all threads walk the
// same chain.

namespace vetter {
namespace {

constexpr uint32_t SLOT_COUNT = 8192;

struct UridSlot {
    std::atomic<char*> uri;
    uint32_t static_urid;
    // The hash of the URI in this slot, recorded by the thread that stored it
    // right after its swap; 0 until then. A probe skips a slot whose recorded
    // hash differs from its own without reading the string.
    std::atomic<uint32_t> hash;
};

// The URIs whose probe sequence in the main table is full of other URIs. Each
// table is twice as large as the one before it and numbers its slots from
// where the one before it ends, so the numbering never moves.
struct OverflowTable {
    std::atomic<OverflowTable*> next;
    uint32_t slot_count;
    uint32_t mask;
    LV2_URID first_urid;

    UridSlot* slots() { return reinterpret_cast<UridSlot*>(this + 1); }
    static std::size_t bytes(uint32_t slot_count) {
        return sizeof(OverflowTable) + std::size_t{slot_count} * sizeof(UridSlot);
    }
};
static_assert(sizeof(OverflowTable) % alignof(UridSlot) == 0);

using AllocFn = void* (*)(void* user_data, std::size_t size);
using FreeFn = void (*)(void* user_data, void* mem);

void* default_alloc(void*, std::size_t size) { return std::malloc(size); }
void default_free(void*, void* mem) { std::free(mem); }

}  // namespace

struct UridStore {
    uint32_t slot_count;
    uint32_t mask;
    // Every insertion writes the count; on a cache line of its own, it does
    // not take away from other threads the fields that every map reads.
    alignas(64) std::atomic<uint32_t> usage;
    // Occupied slots of the main table alone.
    std::atomic<uint32_t> main_used;
    alignas(64) AllocFn alloc_fn;
    FreeFn free_fn;
    void* user_data;
    LV2_URID_Map map;
    LV2_URID_Unmap unmap;
    uint32_t static_count;
    const char* const* static_uris;
    std::atomic<OverflowTable*> overflow;
    UridSlot slots[SLOT_COUNT];
    // Per home slot (hash AND mask), once the whole probe sequence from there
    // is occupied: 1 + the number of probe positions that can hold a URI of
    // this home; 0 while not known.
    std::atomic<uint16_t> reach[SLOT_COUNT];
};

namespace {

inline uint64_t mum(uint64_t a, uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r >> 64) + static_cast<uint64_t>(r);
}

// The first len (at most 8) bytes at p as a little-endian number.
inline uint64_t read_le(const unsigned char* p, std::size_t len) {
    uint64_t w = 0;
    for (std::size_t i = len; i-- > 0;) w = (w << 8) | p[i];
    return w;
}

inline uint64_t read_word(const unsigned char* p) {
    if constexpr (std::endian::native != std::endian::little) return read_le(p, 8);
    uint64_t w = 0;
    std::memcpy(&w, p, 8);
    return w;
}

// The 1 to 7 tail bytes at p. In a string of 8 bytes or more, one word read
// that ends with the tail and starts among bytes already hashed is shifted
// down to it, instead of gathering it byte by byte.
inline uint64_t read_tail(const unsigned char* p, std::size_t len, std::size_t whole_len) {
    if (whole_len < 8) return read_le(p, len);
    return read_word(p + len - 8) >> (64 - 8 * len);
}

constexpr uint64_t SEED = 12345;
constexpr uint64_t START_PRIME = 0xc42b5e2e6480b23bULL;
constexpr uint64_t BLOCK_PRIME = 0x7b51ec3d22f7096fULL;
constexpr uint64_t TAIL_PRIME = 0xaf47d47c99b1461bULL;
constexpr uint64_t PRIMES[8] = {
    0x9ebdcae10d981691ULL, 0x32b9b9b97a27ac7dULL, 0x29b5584d83d35bbdULL, 0x4b04e0e61401255fULL,
    0x25e8f7b1f1c9d027ULL, 0x80d4c8c000f3e881ULL, 0xbd1255431904b9ddULL, 0x8a3bd4485eee6d81ULL,
};

// The main table probes h + i*i for i from 0 to SLOT_COUNT - 1. Modulo a
// power of two those squares take far fewer values than there are slots, and
// the sequence keeps returning to slots it has seen: a slot it has seen held
// another URI, and still does. Probing only the first occurrence of each
// offset, in the order of the sequence, therefore lands every URI in the slot
// the full sequence gives it and gives up on the same URIs, after one visit of
// each slot the sequence can reach.
constexpr std::size_t count_distinct_squares() {
    std::array<bool, SLOT_COUNT> seen{};
    std::size_t count = 0;
    for (uint32_t i = 0; i < SLOT_COUNT; ++i) {
        bool& s = seen[(i * i) & (SLOT_COUNT - 1)];
        if (!s) ++count;
        s = true;
    }
    return count;
}

constexpr std::size_t PROBE_COUNT = count_distinct_squares();

constexpr std::array<uint16_t, PROBE_COUNT> PROBE_OFFSETS = [] {
    std::array<bool, SLOT_COUNT> seen{};
    std::array<uint16_t, PROBE_COUNT> offsets{};
    std::size_t n = 0;
    for (uint32_t i = 0; i < SLOT_COUNT; ++i) {
        const uint32_t offset = (i * i) & (SLOT_COUNT - 1);
        if (seen[offset]) continue;
        seen[offset] = true;
        offsets[n++] = static_cast<uint16_t>(offset);
    }
    return offsets;
}();

// The position of each offset in PROBE_OFFSETS; offsets the sequence never
// takes are left at 0.
constexpr std::array<uint16_t, SLOT_COUNT> PROBE_POSITIONS = [] {
    std::array<uint16_t, SLOT_COUNT> positions{};
    for (std::size_t pos = 0; pos < PROBE_COUNT; ++pos) positions[PROBE_OFFSETS[pos]] = static_cast<uint16_t>(pos);
    return positions;
}();

// An overflow table probes its slots in triangular steps (every slot of a
// power-of-two table in turn), but only this many before handing the URI to
// the next table, so that a URI stored further on stays cheap to find.
constexpr uint32_t OVERFLOW_PROBES = 64;

// The URI being mapped, with the copy that is made at the first free slot met
// and carried along the probe sequence until a slot takes it.
class Pending {
public:
    Pending(UridStore& store, const char* uri)
        : store_(store), uri_(uri), len_(std::strlen(uri)), hash_(urid_hash(uri, len_)) {}
    ~Pending() {
        if (copy_ != nullptr) store_.free_fn(store_.user_data, copy_);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    uint32_t hash() const { return hash_; }
    bool make_copy() {
        if (copy_ != nullptr) return true;
        copy_ = static_cast<char*>(store_.alloc_fn(store_.user_data, len_ + 1));
        if (copy_ == nullptr) return false;
        std::memcpy(copy_, uri_, len_ + 1);
        return true;
    }
    char* copy() const { return copy_; }
    // The copy now belongs to the slot it was just stored in.
    void stored() {
        copy_ = nullptr;
        store_.usage.fetch_add(1);
    }
    bool held_by(const UridSlot& slot, const char* uri) const {
        const uint32_t h = slot.hash.load(std::memory_order_acquire);
        return (h == 0 || h == hash_) && std::strcmp(uri, uri_) == 0;
    }

private:
    UridStore& store_;
    const char* uri_;
    std::size_t len_;
    uint32_t hash_;
    char* copy_ = nullptr;
};

// HELD: the slot held the URI already; STORED: it holds it now.
enum class Visit { HELD, STORED, OTHER, NO_MEMORY };

// Finds the URI in the slot or stores it there if the slot is free.
Visit visit(UridSlot& slot, Pending& p) {
    char* cur = slot.uri.load(std::memory_order_acquire);
    if (cur == nullptr) {
        if (!p.make_copy()) return Visit::NO_MEMORY;
        if (slot.uri.compare_exchange_strong(cur, p.copy(), std::memory_order_seq_cst, std::memory_order_acquire)) {
            slot.hash.store(p.hash(), std::memory_order_release);
            p.stored();
            return Visit::STORED;
        }
        // Another thread has just stored a string here; cur is that string.
    }
    return p.held_by(slot, cur) ? Visit::HELD : Visit::OTHER;
}

LV2_URID urid_of(const UridSlot& slot, LV2_URID dynamic_urid) {
    return slot.static_urid != 0 ? slot.static_urid : dynamic_urid;
}

// Where a probe sequence ended: the slot index that holds the URI, stored if
// need be, or OTHER when every slot probed holds another URI.
struct Probe {
    Visit visit;
    uint32_t index;
};

// The hash recorded in a slot: non-zero once a URI is stored there and its
// hash is visible.
inline uint32_t recorded_hash(const UridSlot& slot) { return slot.hash.load(std::memory_order_acquire); }

// A slot whose recorded hash tells its URI apart from the one probing: the
// common step of a long probe sequence, taken without reading the string.
inline bool holds_other_hash(uint32_t recorded, uint32_t hash) { return recorded != 0 && recorded != hash; }

// A probe sequence of the main table whose slots all hold URIs never changes
// again, and the URIs of its home in it are known by their recorded hashes:
// a lookup needs to probe no further than the last of them. A URI in the
// overflow is then not looked for in the whole sequence on every map.
void record_reach(UridStore& store, uint32_t home, uint32_t positions) {
    store.reach[home].store(static_cast<uint16_t>(positions + 1), std::memory_order_release);
}

// Once the last free slot of the main table is taken, every sequence is full.
// The thread that took it has seen, through main_used, every hash recorded
// before the others counted their slots; one pass over the table gives every
// home its reach. A URI whose hash is 0 leaves no visible hash, and its home
// (0) is left to probe in full.
void record_all_reaches(UridStore& store) {
    std::array<uint16_t, SLOT_COUNT> positions{};
    bool hash_zero = false;
    for (uint32_t x = 0; x < SLOT_COUNT; ++x) {
        const uint32_t h = recorded_hash(store.slots[x]);
        if (h == 0) hash_zero = true;
        const uint32_t home = h & store.mask;
        const uint32_t pos = PROBE_POSITIONS[(x - home) & store.mask];
        positions[home] = std::max<uint16_t>(positions[home], static_cast<uint16_t>(pos + 1));
    }
    for (uint32_t home = hash_zero ? 1 : 0; home < SLOT_COUNT; ++home) record_reach(store, home, positions[home]);
}

Probe probe_main(UridStore& store, Pending& p) {
    const uint32_t home = p.hash() & store.mask;
    const uint32_t sealed = store.reach[home].load(std::memory_order_acquire);
    const uint32_t positions = sealed != 0 ? sealed - 1 : PROBE_COUNT;
    bool all_visible = true;
    uint32_t reach = 0;
    for (uint32_t pos = 0; pos < positions; ++pos) {
        const uint32_t index = (home + PROBE_OFFSETS[pos]) & store.mask;
        UridSlot& slot = store.slots[index];
        const uint32_t recorded = recorded_hash(slot);
        if (recorded == 0) all_visible = false;
        if ((recorded & store.mask) == home) reach = pos + 1;
        if (holds_other_hash(recorded, p.hash())) continue;
        const Visit v = visit(slot, p);
        if (v == Visit::STORED && store.main_used.fetch_add(1, std::memory_order_acq_rel) + 1 == SLOT_COUNT) {
            record_all_reaches(store);
        }
        if (v != Visit::OTHER) return {v, index};
    }
    // Every slot of this sequence holds a URI: if their hashes were all
    // visible, this home's reach is known already.
    if (sealed == 0 && all_visible) record_reach(store, home, reach);
    return {Visit::OTHER, 0};
}

Probe probe_overflow(OverflowTable& table, Pending& p) {
    // The URIs that reach the overflow early share crowded main sequences,
    // that is low hash bits; start from the higher ones.
    const uint32_t home = std::rotr(p.hash(), 13);
    for (uint32_t i = 0; i < OVERFLOW_PROBES; ++i) {
        const uint32_t index = (home + i * (i + 1) / 2) & table.mask;
        UridSlot& slot = table.slots()[index];
        if (holds_other_hash(recorded_hash(slot), p.hash())) continue;
        const Visit v = visit(slot, p);
        if (v != Visit::OTHER) return {v, index};
    }
    return {Visit::OTHER, 0};
}

OverflowTable* new_overflow_table(uint32_t slot_count, LV2_URID first_urid) {
    const std::size_t bytes = OverflowTable::bytes(slot_count);
    void* mem = std::calloc(1, bytes);
    if (mem == nullptr) return nullptr;
    auto* table = new (mem) OverflowTable{{nullptr}, slot_count, slot_count - 1, first_urid};
    std::uninitialized_value_construct_n(table->slots(), slot_count);
    mlock(mem, bytes);
    return table;
}

void free_overflow_table(OverflowTable* table) {
    const std::size_t bytes = OverflowTable::bytes(table->slot_count);
    std::destroy_n(table->slots(), table->slot_count);
    table->~OverflowTable();
    munlock(table, bytes);
    std::free(table);
}

// The table that link leads to, allocated and published if there is none yet.
OverflowTable* follow(std::atomic<OverflowTable*>& link, uint32_t slot_count, LV2_URID first_urid) {
    OverflowTable* table = link.load(std::memory_order_acquire);
    if (table != nullptr) return table;
    OverflowTable* fresh = new_overflow_table(slot_count, first_urid);
    if (fresh == nullptr) return nullptr;
    if (link.compare_exchange_strong(table, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return fresh;
    }
    free_overflow_table(fresh);
    return table;
}

LV2_URID insert_overflow(UridStore& store, Pending& p) {
    std::atomic<OverflowTable*>* link = &store.overflow;
    uint32_t slot_count = store.slot_count * 2;
    LV2_URID first_urid = store.static_count + store.slot_count;
    for (;;) {
        OverflowTable* table = follow(*link, slot_count, first_urid);
        if (table == nullptr) return 0;
        const Probe probe = probe_overflow(*table, p);
        switch (probe.visit) {
        case Visit::HELD:
        case Visit::STORED: return urid_of(table->slots()[probe.index], table->first_urid + probe.index);
        case Visit::NO_MEMORY: return 0;
        case Visit::OTHER: break;
        }
        // The identifiers run out long after memory does; stop before they wrap.
        const uint64_t next_end = uint64_t{table->first_urid} + 3 * uint64_t{table->slot_count};
        if (next_end > std::numeric_limits<uint32_t>::max()) return 0;
        link = &table->next;
        slot_count = table->slot_count * 2;
        first_urid = table->first_urid + table->slot_count;
    }
}

// The slot behind a URID at or above static_count; null beyond every table.
UridSlot* slot_of(UridStore& store, LV2_URID urid) {
    const uint32_t k = urid - store.static_count;
    if (k < store.slot_count) return &store.slots[k];
    for (OverflowTable* t = store.overflow.load(std::memory_order_acquire); t != nullptr;
         t = t->next.load(std::memory_order_acquire)) {
        if (urid - t->first_urid < t->slot_count) return &t->slots()[urid - t->first_urid];
    }
    return nullptr;
}

void release_slots(UridStore& store, UridSlot* slots, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        char* uri = slots[i].uri.load(std::memory_order_acquire);
        if (uri == nullptr) continue;
        store.usage.fetch_sub(1);
        store.free_fn(store.user_data, uri);
    }
}

}  // namespace

uint32_t urid_hash(const char* uri, std::size_t len) {
    const auto* p = reinterpret_cast<const unsigned char*>(uri);
    const std::size_t whole_len = len;
    uint64_t h = mum(SEED + len, START_PRIME);
    while (len > 64) {
        uint64_t w[8];
        for (std::size_t j = 0; j < 8; ++j) w[j] = read_word(p + 8 * j);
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
    if (len > 0) h ^= mum(read_tail(p, len, whole_len), TAIL_PRIME);
    h = mum(h, h);
    return static_cast<uint32_t>(h);
}

LV2_URID urid_store_insert(UridStore* store, const char* uri) {
    Pending p(*store, uri);
    const Probe probe = probe_main(*store, p);
    switch (probe.visit) {
    case Visit::HELD:
    case Visit::STORED: return urid_of(store->slots[probe.index], store->static_count + probe.index);
    case Visit::NO_MEMORY: return 0;
    case Visit::OTHER: break;
    }
    return insert_overflow(*store, p);
}

UridStore* urid_store_create() {
    static_assert(sizeof(UridStore) % alignof(UridStore) == 0);
    void* mem = std::aligned_alloc(alignof(UridStore), sizeof(UridStore));
    if (mem == nullptr) return nullptr;
    // Value-initialised: every field and slot starts zeroed.
    auto* store = new (mem) UridStore{};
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
    store->overflow.store(nullptr);
    mlock(store, sizeof(UridStore));
    for (LV2_URID u = 1; u < VOCAB_SIZE; ++u) {
        const LV2_URID got = urid_store_insert(store, vocab_uris[u]);
        UridSlot* slot = got == 0 ? nullptr : slot_of(*store, got);
        if (slot == nullptr) {
            urid_store_destroy(store);
            return nullptr;
        }
        slot->static_urid = u;
    }
    return store;
}

uint32_t urid_store_destroy(UridStore* store) {
    if (store == nullptr) return 0;
    release_slots(*store, store->slots, store->slot_count);
    OverflowTable* table = store->overflow.load(std::memory_order_acquire);
    while (table != nullptr) {
        OverflowTable* next = table->next.load(std::memory_order_acquire);
        release_slots(*store, table->slots(), table->slot_count);
        free_overflow_table(table);
        table = next;
    }
    const uint32_t left = store->usage.load();
    munlock(store, sizeof(UridStore));
    store->~UridStore();
    std::free(store);
    return left;
}

LV2_URID urid_map(LV2_URID_Map_Handle handle, const char* uri) {
    if (uri == nullptr) return 0;
    return urid_store_insert(static_cast<UridStore*>(handle), uri);
}

const char* urid_unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid) {
    auto* store = static_cast<UridStore*>(handle);
    if (urid == 0) return nullptr;
    if (urid < store->static_count) return store->static_uris[urid];
    const UridSlot* slot = slot_of(*store, urid);
    return slot == nullptr ? nullptr : slot->uri.load(std::memory_order_acquire);
}

LV2_URID_Map* urid_store_map(UridStore* store) { return &store->map; }
LV2_URID_Unmap* urid_store_unmap(UridStore* store) { return &store->unmap; }
uint32_t urid_store_usage(const UridStore* store) { return store->usage.load(); }

}  // namespace vetter
