// Blocking file work (copying a large upload, say) kept off the event-loop threads.
#pragma once

#include <chrono>
#include <functional>

#include "platform/error/error.h"
#include "platform/error/task.h"

namespace rollbook::fs {

// Runs `work` on a small pool of threads kept for blocking file work, so that the event loop goes on serving
// meanwhile, and resumes the caller on its own executor with the result.
// `work` is borrowed until the returned task completes.
Task<Status> RunBlocking(const std::function<Status()>& work);

// For a stop, once the event loops have stopped and before they are destroyed: waits up to `limit` for the
// work still running. Work that ends in time hands its result to its (stopped) loop, which drops it and the
// waiting coroutine with it; work that runs on is abandoned: its result and its caller's coroutine (whose
// locals the work may use) are never freed, and no loop is touched again. True when no work was left.
bool FinishBlocking(std::chrono::milliseconds limit);

}  // namespace rollbook::fs
