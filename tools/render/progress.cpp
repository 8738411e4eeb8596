/*
 * Runs numbered work items on a small pool of threads while the calling thread waits and draws a
 * progress bar. Workers take the next index from one shared atomic counter, so a slow item does
 * not hold up the others. The bar reads the frame counts that the work itself adds to the progress
 * counter, while the end of the wait depends on the count of finished items.
 */
#include "tools/render/progress.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

namespace tg::render {

namespace {

constexpr double kBarAfterSeconds = 2.0;
constexpr int kBarWidth = 40;

void draw(const progress_counter& p, size_t finished, size_t count, double elapsed) {
  const uint64_t planned = p.planned.load(std::memory_order_relaxed);
  const uint64_t done = p.done.load(std::memory_order_relaxed);
  // Nothing is planned until the first item knows its length; 0 % is shown then instead of
  // dividing by zero. The two counters are read separately, hence the cap at 1.
  const double share = planned ? std::min(1.0, double(done) / double(planned)) : 0.0;
  const int filled = int(share * kBarWidth);
  char bar[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '-';
  bar[kBarWidth] = 0;
  char files[48] = "";
  if (count > 1) std::snprintf(files, sizeof files, "  %zu/%zu files", finished, count);
  std::fprintf(stderr, "\r[%s] %3.0f%%%s  %.0f s\x1b[K", bar, share * 100.0, files, elapsed);
  std::fflush(stderr);
}

}  // namespace

void run_parallel(size_t count, unsigned jobs, progress_counter& progress,
                  const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0}, finished{0};
  // At least one thread, even for zero jobs or zero items; with no items it takes index 0, sees
  // that it is not below count and ends.
  const size_t threads = std::max<size_t>(1, std::min<size_t>(jobs ? jobs : 1, count));
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < count;) {
        try {
          work(i);
        } catch (const std::exception& e) {
          // The item's own report stays unset; say why here rather than terminate.
          std::fprintf(stderr, "tollgrave-render: error: %s\n", e.what());
        }
        // Counted after a caught exception too, otherwise the waiting loop below would never end.
        finished.fetch_add(1);
      }
    });

  const bool tty = isatty(STDERR_FILENO) == 1;
  const auto t0 = std::chrono::steady_clock::now();
  bool drawn = false;
  double last_draw = 0;
  while (finished.load() < count) {
    // Short naps keep a quick render quick; the bar itself is redrawn ten times a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (tty && elapsed >= kBarAfterSeconds && elapsed - last_draw >= 0.1) {
      draw(progress, finished.load(), count, elapsed);
      drawn = true;
      last_draw = elapsed;
    }
  }
  for (auto& t : pool) t.join();
  // Wipes the bar so that later messages start on a clean line.
  if (drawn) {
    std::fprintf(stderr, "\r\x1b[K");
    std::fflush(stderr);
  }
}

}  // namespace tg::render
