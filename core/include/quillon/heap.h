#pragma once

namespace quillon {

// The program's own heap, for a process that spends most of its life waiting in the tray.

// Keeps the C library's allocator to a few arenas: without a limit every thread that ever
// allocated may get one (up to eight per core), each holding its freed memory. Call once,
// early in main, before other threads start. Does nothing where the allocator has no arenas.
void limit_heap_arenas();

// Hands the heap's free pages back to the system, after a burst of allocation (a load of the
// index, a page let go) whose memory is not needed again soon. Takes a few milliseconds on a
// large heap; does nothing where the allocator cannot.
void release_free_heap();

// For when nothing shows the dashboard any more (the window let go of its page): lets go of
// what the process keeps only to answer the page at once (the documents it served last;
// the decoded records stay, for the tray's checks and the next page), then does
// release_free_heap. Never waits for a request in progress.
void release_kept_memory();

}  // namespace quillon
