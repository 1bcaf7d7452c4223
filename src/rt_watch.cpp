// Interposes the allocator and the lock functions in the vetter binary, so
// that the runtime checks can count what a plugin's run() calls. Every
// function counts (only on a thread that is being watched) and forwards to
// the next definition, the C library's. Under AddressSanitizer, which owns
// the allocator, allocations are counted through its hooks instead; the lock
// functions are interposed in both builds. While filling is on, what the
// allocator hands out fresh is filled with a pattern (through the same hooks
// under the sanitizer): the C library's own perturbation would clear every
// freed block as well, which costs plugins that grow buffers with realloc a
// copy of the block at every step.
//
// rt_watch.list exports these definitions from the executable, so that
// libraries loaded later bind to them too.
#include "rt_watch.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if defined(__SANITIZE_ADDRESS__)
#define VETTER_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VETTER_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace vetter {
namespace {

// Plain thread-locals, constant-initialised, so that reading them inside
// malloc never allocates.
thread_local bool counting = false;
thread_local uint64_t calls = 0;
thread_local const char* first_call = nullptr;
thread_local std::array<void*, RT_FRAMES> first_frames{};
thread_local uint32_t first_depth = 0;

// The first call also keeps where it came from. What the unwinder itself
// calls meanwhile is not counted.
inline void note(const char* function) {
    if (!counting) return;
    if (calls++ != 0) return;
    first_call = function;
    counting = false;
    const int depth = backtrace(first_frames.data(), static_cast<int>(RT_FRAMES));
    first_depth = depth > 0 ? static_cast<uint32_t>(depth) : 0;
    counting = true;
}

void watch_begin() {
    calls = 0;
    first_call = nullptr;
    first_depth = 0;
    counting = true;
}

RtTally watch_end() {
    counting = false;
    return {calls, first_call, first_frames, first_depth};
}

bool watch_pause() {
    const bool was = counting;
    counting = false;
    return was;
}

void watch_resume() { counting = true; }

// The byte fresh blocks are filled with, or -1.
std::atomic<int> fill_byte{-1};

int watch_fill(int byte) {
#ifndef VETTER_SANITIZER_ALLOCATOR
    // Large blocks come from mappings of their own, zeroed and unmapped when
    // freed, so they need no filling; the threshold stays fixed, instead of
    // growing with what is freed, so that no large block is ever one that
    // the heap hands out again.
    if (byte >= 0) mallopt(M_MMAP_THRESHOLD, static_cast<int>(RT_FILL_MMAP));
#endif
    return fill_byte.exchange(byte < 0 ? -1 : byte & 0xff, std::memory_order_relaxed);
}

inline bool filling() { return fill_byte.load(std::memory_order_relaxed) >= 0; }

// Fills bytes from..to of a fresh block of `asked` bytes.
inline void fill_fresh(void* p, std::size_t asked, std::size_t from, std::size_t to) {
    const int byte = fill_byte.load(std::memory_order_relaxed);
    if (byte < 0 || p == nullptr || asked >= RT_FILL_MMAP || to <= from) return;
    std::memset(static_cast<unsigned char*>(p) + from, byte, to - from);
}

constexpr RtWatch watch{watch_begin, watch_end, watch_pause, watch_resume, watch_fill};

#ifdef VETTER_SANITIZER_ALLOCATOR
// How much of a block the sanitizer fills with its byte, by default.
constexpr std::size_t SANITIZER_FILL_SIZE = 4096;

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

// The sanitizer's allocator does not tell which function allocated. It runs
// the hook before calloc clears the block, and realloc copies the old block
// over it.
void on_allocation(const volatile void* p, std::size_t size) {
    note("malloc");
    fill_fresh(const_cast<void*>(p), size, 0, size);
    // The sanitizer writes its own byte over the first 4 KiB of every block
    // (max_malloc_fill_size); a large block is then cleared there, so that
    // it reads as the fresh mapping the normal build gives.
    if (filling() && p != nullptr && size >= RT_FILL_MMAP) {
        std::memset(const_cast<void*>(p), 0, std::min<std::size_t>(size, SANITIZER_FILL_SIZE));
    }
}
void on_release(const volatile void*) { note("free"); }
#endif

// ---- The next definitions, looked up on first use (before main).

using MutexLock = int (*)(pthread_mutex_t*);
using MutexTimedLock = int (*)(pthread_mutex_t*, const timespec*);
using RwLock = int (*)(pthread_rwlock_t*);

struct NextLocks {
    MutexLock mutex_lock = nullptr;
    MutexTimedLock mutex_timedlock = nullptr;
    RwLock rwlock_rdlock = nullptr;
    RwLock rwlock_wrlock = nullptr;
};

NextLocks next_locks;

template <class F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#ifndef VETTER_SANITIZER_ALLOCATOR

struct NextAllocator {
    void* (*malloc)(std::size_t) = nullptr;
    void* (*calloc)(std::size_t, std::size_t) = nullptr;
    void* (*realloc)(void*, std::size_t) = nullptr;
    void (*free)(void*) = nullptr;
    int (*posix_memalign)(void**, std::size_t, std::size_t) = nullptr;
    void* (*aligned_alloc)(std::size_t, std::size_t) = nullptr;
    void* (*memalign)(std::size_t, std::size_t) = nullptr;
    void* (*valloc)(std::size_t) = nullptr;
    void* (*pvalloc)(std::size_t) = nullptr;
};

NextAllocator next;
bool resolving = false;

// dlsym may allocate while it looks the allocator up; those few blocks come
// from here, zeroed, and are never released.
alignas(16) unsigned char arena[8192];
std::size_t arena_used = 0;

// MALLOC_PERTURB_ writes its byte over the fresh part (from..to) of a large
// block's mapping as well; it is cleared again, so that what a plugin reads
// there does not depend on the environment. Without it the first byte reads
// as zero from the mapping, and nothing more is touched.
void clear_large(void* p, std::size_t asked, std::size_t from, std::size_t to) {
    unsigned char* bytes = static_cast<unsigned char*>(p);
    if (asked >= RT_FILL_MMAP && from < to && bytes[from] != 0) std::memset(bytes + from, 0, to - from);
}

// A fresh block of the next allocator, filled to its end.
void* filled(void* p, std::size_t asked) {
    if (p == nullptr || !filling()) return p;
    fill_fresh(p, asked, 0, malloc_usable_size(p));
    clear_large(p, asked, 0, asked);
    return p;
}

void* arena_alloc(std::size_t size) {
    const std::size_t rounded = (size + 15) & ~static_cast<std::size_t>(15);
    if (rounded < size || rounded > sizeof arena - arena_used) return nullptr;
    void* p = arena + arena_used;
    arena_used += rounded;
    return p;
}

bool in_arena(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= arena && b < arena + sizeof arena;
}

// Whether the next allocator is known; false only while it is being looked up.
bool resolve() {
    if (next.malloc != nullptr) return true;
    if (resolving) return false;
    resolving = true;
    NextAllocator found;
    found.calloc = next_definition<decltype(found.calloc)>("calloc");
    found.realloc = next_definition<decltype(found.realloc)>("realloc");
    found.free = next_definition<decltype(found.free)>("free");
    found.posix_memalign = next_definition<decltype(found.posix_memalign)>("posix_memalign");
    found.aligned_alloc = next_definition<decltype(found.aligned_alloc)>("aligned_alloc");
    found.memalign = next_definition<decltype(found.memalign)>("memalign");
    found.valloc = next_definition<decltype(found.valloc)>("valloc");
    found.pvalloc = next_definition<decltype(found.pvalloc)>("pvalloc");
    found.malloc = next_definition<decltype(found.malloc)>("malloc");
    next = found;
    resolving = false;
    return next.malloc != nullptr;
}

#endif

bool resolve_locks() {
    if (next_locks.mutex_lock != nullptr) return true;
#ifndef VETTER_SANITIZER_ALLOCATOR
    if (!resolve()) return false;  // dlsym below must not meet a half-resolved allocator
#endif
    NextLocks found;
    found.mutex_timedlock = next_definition<MutexTimedLock>("pthread_mutex_timedlock");
    found.rwlock_rdlock = next_definition<RwLock>("pthread_rwlock_rdlock");
    found.rwlock_wrlock = next_definition<RwLock>("pthread_rwlock_wrlock");
    found.mutex_lock = next_definition<MutexLock>("pthread_mutex_lock");
    next_locks = found;
    return next_locks.mutex_lock != nullptr;
}

// Looks everything up at once, before main, so that no lookup (dlsym
// allocates and frees) happens later inside a watched run().
struct Install {
    Install() {
        rt_watch = &watch;
#ifdef VETTER_SANITIZER_ALLOCATOR
        __sanitizer_install_malloc_and_free_hooks(on_allocation, on_release);
#else
        resolve();
#endif
        resolve_locks();
        // The first backtrace loads the unwinder, which allocates: now,
        // not inside a watched run().
        std::array<void*, 2> frames{};
        backtrace(frames.data(), static_cast<int>(frames.size()));
    }
};
const Install install;

}  // namespace
}  // namespace vetter

using vetter::note;

extern "C" {

#ifndef VETTER_SANITIZER_ALLOCATOR

void* malloc(std::size_t size) noexcept {
    note("malloc");
    if (!vetter::resolve()) return vetter::arena_alloc(size);
    return vetter::filled(vetter::next.malloc(size), size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    note("calloc");
    if (!vetter::resolve()) {
        if (size != 0 && count > SIZE_MAX / size) return nullptr;
        return vetter::arena_alloc(count * size);
    }
    return vetter::next.calloc(count, size);
}

void* realloc(void* p, std::size_t size) noexcept {
    note("realloc");
    if (!vetter::resolve()) return nullptr;
    if (p == nullptr || !vetter::in_arena(p)) {
        // What follows the old block's bytes is fresh, moved or not.
        if (!vetter::filling()) return vetter::next.realloc(p, size);
        const std::size_t old = p != nullptr ? malloc_usable_size(p) : 0;
        void* grown = vetter::next.realloc(p, size);
        if (grown != nullptr) {
            vetter::fill_fresh(grown, size, old, malloc_usable_size(grown));
            vetter::clear_large(grown, size, old, size);
        }
        return grown;
    }
    // A block of the arena moves to the real allocator; its old size is
    // unknown, but never more than the rest of the arena.
    void* moved = vetter::filled(vetter::next.malloc(size), size);
    if (moved == nullptr) return nullptr;
    const auto available =
        static_cast<std::size_t>(vetter::arena + sizeof vetter::arena - static_cast<unsigned char*>(p));
    std::memcpy(moved, p, size < available ? size : available);
    return moved;
}

// Releasing nothing is no call to the allocator.
void free(void* p) noexcept {
    if (p == nullptr || vetter::in_arena(p)) return;
    note("free");
    if (vetter::resolve()) vetter::next.free(p);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    note("posix_memalign");
    if (!vetter::resolve()) return ENOMEM;
    const int status = vetter::next.posix_memalign(out, alignment, size);
    if (status == 0) vetter::filled(*out, size);
    return status;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    note("aligned_alloc");
    if (!vetter::resolve()) return nullptr;
    return vetter::filled(vetter::next.aligned_alloc(alignment, size), size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    note("memalign");
    if (!vetter::resolve()) return nullptr;
    return vetter::filled(vetter::next.memalign(alignment, size), size);
}

void* valloc(std::size_t size) noexcept {
    note("valloc");
    if (!vetter::resolve()) return nullptr;
    return vetter::filled(vetter::next.valloc(size), size);
}

void* pvalloc(std::size_t size) noexcept {
    note("pvalloc");
    if (!vetter::resolve()) return nullptr;
    return vetter::filled(vetter::next.pvalloc(size), size);
}

#endif

// Waiting for a lock. The non-blocking attempts (trylock) are what real-time
// code uses instead, so they are not counted.
int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
    note("pthread_mutex_lock");
    if (!vetter::resolve_locks()) return 0;
    return vetter::next_locks.mutex_lock(mutex);
}

int pthread_mutex_timedlock(pthread_mutex_t* mutex, const timespec* abstime) noexcept {
    note("pthread_mutex_timedlock");
    if (!vetter::resolve_locks()) return 0;
    return vetter::next_locks.mutex_timedlock(mutex, abstime);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* lock) noexcept {
    note("pthread_rwlock_rdlock");
    if (!vetter::resolve_locks()) return 0;
    return vetter::next_locks.rwlock_rdlock(lock);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* lock) noexcept {
    note("pthread_rwlock_wrlock");
    if (!vetter::resolve_locks()) return 0;
    return vetter::next_locks.rwlock_wrlock(lock);
}

}  // extern "C"
