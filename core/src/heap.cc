#include "quillon/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

}  // namespace quillon
