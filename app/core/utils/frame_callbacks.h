#pragma once

#include <functional>

// Work to do after the next frame of the view. The entry connects this to the engine; without an engine (tests)
// a callback runs on the next turn of the event loop.
namespace FrameCallbacks {
using Callback = std::function<void()>;
using Scheduler = std::function<void(Callback)>;
void setScheduler(Scheduler scheduler);
void addPostFrameCallback(Callback callback);
} // namespace FrameCallbacks
