#pragma once
// How the process's allocator gives memory back to the system.

namespace relay::platform {

// Large blocks (a big body, a file read, an answer of megabytes) are mapped on
// their own and unmapped when freed, whatever was freed before. By default
// glibc raises that threshold to the largest block freed so far (up to 32 MiB)
// and then carves blocks below it from the per-thread arenas, which keep them
// once freed: after one 8 MiB file read as base64, a thread's arena held
// 11 MiB with nothing in use. Call once at the start of the process, before
// any thread; nothing where the allocator is not glibc's.
void tune_allocator();

}  // namespace relay::platform
