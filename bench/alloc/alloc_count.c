// A malloc counter to preload into the server (LD_PRELOAD), for
// allocs_per_request.py. Every SIGUSR1 writes "allocs N" to stderr, N the
// allocations since the start, and switches the record of sizes on or off:
// the signal that switches it off also writes the sizes of the first 64
// allocations made while it was on ("sizes 31 1088 ...").
#define _GNU_SOURCE
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

enum { kSizes = 64 };
static atomic_long count;
static atomic_int recording;
static atomic_int recorded;
static long sizes[kSizes];

static void note(size_t size) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  if (!atomic_load_explicit(&recording, memory_order_relaxed)) return;
  const int i = atomic_fetch_add_explicit(&recorded, 1, memory_order_relaxed);
  if (i < kSizes) sizes[i] = (long)size;
}

void* malloc(size_t size) {
  note(size);
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  note(n * size);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  note(size);
  return __libc_realloc(p, size);
}
void* aligned_alloc(size_t align, size_t size) {
  note(size);
  return __libc_memalign(align, size);
}
int posix_memalign(void** out, size_t align, size_t size) {
  note(size);
  *out = __libc_memalign(align, size);
  return *out ? 0 : 12;  // ENOMEM
}

// Async-signal-safe output: no stdio.
static void put(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  (void)!write(2, s, n);
}
static void put_number(long v) {
  char digits[24];
  int n = 0;
  do digits[n++] = (char)('0' + v % 10);
  while ((v /= 10) > 0);
  char out[24];
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  (void)!write(2, out, (size_t)n);
}

static void on_signal(int sig) {
  (void)sig;
  put("allocs ");
  put_number(atomic_load(&count));
  put("\n");
  if (atomic_load(&recording)) {
    const int n = atomic_load(&recorded) < kSizes ? atomic_load(&recorded) : kSizes;
    put("sizes");
    for (int i = 0; i < n; ++i) {
      put(" ");
      put_number(sizes[i]);
    }
    put("\n");
  }
  atomic_store(&recorded, 0);
  atomic_store(&recording, !atomic_load(&recording));
}

__attribute__((constructor)) static void install(void) {
  signal(SIGUSR1, on_signal);
}
