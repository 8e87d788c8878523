#pragma once
// How the C library's allocator treats the process's large buffers.

namespace cmd {

// A fetched body of up to 2 MiB is laid out in one buffer and handed to its
// waiters, then kept as a verified copy; many are allocated and freed in
// bursts on a cold start. By default glibc maps each such buffer afresh, or
// hands freed memory back to the system once a few MiB are free, so every
// new buffer costs the kernel a page fault per 4 KiB it clears: half the
// faults of a 1 MiB fill in the fill benchmark. Buffers up to 4 MiB come from the heap instead, and
// up to 32 MiB of freed memory (the budget of the bodies kept in memory) stays
// for the next ones. Call first, before any thread starts.
void KeepLargeBuffersForReuse();

}  // namespace cmd
