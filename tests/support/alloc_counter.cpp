/*
 * Counts heap allocations by replacing the malloc family when TG_COUNT_ALLOCS is defined. Each
 * replacement except free calls note(), which adds to one global counter while at least one watch
 * is open, and then forwards to the C library. A watch remembers the counter at its start and
 * reports the difference.
 */
#include "tests/support/alloc_counter.h"

#include <atomic>
#include <cstddef>

namespace {
std::atomic<int> g_watching{0};
std::atomic<uint64_t> g_count{0};
inline void note() {
  if (g_watching.load(std::memory_order_relaxed) > 0) g_count.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if defined(TG_COUNT_ALLOCS)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

// Forwarding to malloc itself would recurse without end, hence the __libc_ names.
__attribute__((visibility("default"))) void* malloc(size_t n) { note(); return __libc_malloc(n); }
__attribute__((visibility("default"))) void* calloc(size_t a, size_t b) { note(); return __libc_calloc(a, b); }
__attribute__((visibility("default"))) void* realloc(void* p, size_t n) { note(); return __libc_realloc(p, n); }
__attribute__((visibility("default"))) void free(void* p) { __libc_free(p); }
__attribute__((visibility("default"))) void* aligned_alloc(size_t a, size_t n) { note(); return __libc_memalign(a, n); }
__attribute__((visibility("default"))) void* memalign(size_t a, size_t n) { note(); return __libc_memalign(a, n); }
__attribute__((visibility("default"))) int posix_memalign(void** out, size_t a, size_t n) {
  note();
  void* p = __libc_memalign(a, n);
  // Failure is reported through the return value, and *out stays untouched.
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
#endif

namespace tg::test {

bool alloc_counting_available() {
#if defined(TG_COUNT_ALLOCS)
  return true;
#else
  return false;
#endif
}

// g_watching is a count rather than a flag, so watches may overlap: closing one leaves the others
// counting.
alloc_watch::alloc_watch() : start_(g_count.load()) { g_watching.fetch_add(1); }
alloc_watch::~alloc_watch() { g_watching.fetch_sub(1); }
uint64_t alloc_watch::count() const { return g_count.load() - start_; }

}  // namespace tg::test
