// Work spread over threads, with a progress bar on standard error for long runs.
#pragma once

#include <cstddef>
#include <functional>

#include "tools/render/render.h"

namespace tg::render {

// Calls work(i) for i in [0, count) on up to `jobs` threads, each item wholly on one
// thread. Meanwhile the calling thread draws a bar from `progress` on standard error,
// once the run has taken longer than a couple of seconds and only when standard error
// is a terminal.
void run_parallel(size_t count, unsigned jobs, progress_counter& progress,
                  const std::function<void(size_t)>& work);

}  // namespace tg::render
