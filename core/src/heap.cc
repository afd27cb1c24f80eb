#include "quillon/heap.h"

// Any C library header defines __GLIBC__ where that is the C library; without one the
// checks below would see it undefined and compile nothing.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "store_index.h"

namespace quillon {

void limit_heap_arenas() {
#if defined(__GLIBC__)
  // Two: the main arena and one for the worker threads, which then share the free memory.
  mallopt(M_ARENA_MAX, 2);
#endif
}

void release_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void release_kept_memory() {
  drop_kept_documents();
  release_free_heap();
}

}  // namespace quillon
