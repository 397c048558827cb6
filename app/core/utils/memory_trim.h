#pragma once

#include <QtGlobal>

#include <chrono>

// The C library keeps the heap that a big release frees (a library of a hundred thousand items, decoded
// thumbnails), on the thread that allocated it, for later use by the program; the system gets it back only
// when asked. Release points ask here, and the memory is handed back once the program has been quiet for a
// moment: trimming holds the heap's locks while it walks it, which would hold up a thread that allocates.
namespace MemoryTrim {

// How long no further request must come before the trim runs.
inline constexpr std::chrono::milliseconds quiet{1000};

// Asks for a trim after the next quiet moment; from any thread. Does nothing without an application object.
void request();

// Trims now on the calling thread (a worker, a bench); returns whether the heap gave memory back.
bool trimNow();

// Trims done since the start (tests, benches).
int trimsDone();

} // namespace MemoryTrim
