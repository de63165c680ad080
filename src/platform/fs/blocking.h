// Blocking file work (copying a large upload, say) kept off the event-loop threads.
#pragma once

#include <functional>

#include "platform/error/error.h"
#include "platform/error/task.h"

namespace rollbook::fs {

// Runs `work` on a small pool of threads kept for blocking file work, so that the event loop goes on serving
// meanwhile, and resumes the caller on its own executor with the result.
Task<Status> RunBlocking(std::function<Status()> work);

}  // namespace rollbook::fs
