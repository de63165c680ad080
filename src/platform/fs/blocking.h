// Blocking file work (copying a large upload, say) kept off the event-loop threads.
#pragma once

#include <functional>

#include "platform/error/error.h"
#include "platform/error/task.h"

namespace rollbook::fs {

// Runs `work` on a small pool of threads kept for blocking file work, so that the event loop goes on serving
// meanwhile, and resumes the caller on its own executor with the result.
// `work` is borrowed until the returned task completes.
Task<Status> RunBlocking(const std::function<Status()>& work);

}  // namespace rollbook::fs
