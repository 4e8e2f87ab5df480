// Counts the calls to malloc, calloc, realloc and aligned allocation of the process it is preloaded into, and
// writes the total to the file named by MALLOC_COUNT_FILE every 100 ms, so that a bench can read the count before
// and after a run of requests. Built and used by bench/http/run.sh:
//   cc -O2 -shared -fPIC -o malloc_count.so malloc_count.c -lpthread
//   LD_PRELOAD=$PWD/malloc_count.so MALLOC_COUNT_FILE=/tmp/count nvhub
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_ulong calls;

void* malloc(size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_realloc(p, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  void* p = __libc_memalign(align, n);
  if (!p) return 12;
  *out = p;
  return 0;
}
void* aligned_alloc(size_t align, size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_memalign(align, n);
}
void* memalign(size_t align, size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_memalign(align, n);
}

static void* writer(void* arg) {
  const char* path = arg;
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  for (;;) {
    FILE* f = fopen(tmp, "w");
    if (f) {
      fprintf(f, "%lu\n", atomic_load(&calls));
      fclose(f);
      rename(tmp, path);
    }
    struct timespec t = {0, 100 * 1000 * 1000};
    nanosleep(&t, NULL);
  }
  return NULL;
}

__attribute__((constructor)) static void start(void) {
  const char* path = getenv("MALLOC_COUNT_FILE");
  if (!path || !*path) return;
  // Only the program it was meant for (MALLOC_COUNT_NAME, default nvhub), not a launcher before it (taskset),
  // and not its children (ffmpeg, probes), which get an environment without it.
  const char* name = getenv("MALLOC_COUNT_NAME");
  if (strcmp(program_invocation_short_name, name && *name ? name : "nvhub") != 0) return;
  unsetenv("LD_PRELOAD");
  static char kept[4096];
  strncpy(kept, path, sizeof kept - 1);
  unsetenv("MALLOC_COUNT_FILE");
  pthread_t t;
  pthread_create(&t, NULL, writer, kept);
  pthread_detach(t);
}
