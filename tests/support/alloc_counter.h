// Counts heap allocations while a watch is open. The test program's malloc family
// stands in front of the C library's, and the plug-ins loaded with dlopen resolve to it,
// so allocations inside a plug-in are counted too.
#pragma once

#include <cstdint>

namespace tg::test {

// True when counting works in this build (it is off under the sanitizers).
bool alloc_counting_available();

// Allocations made on any thread since the watch began.
class alloc_watch {
 public:
  alloc_watch();
  ~alloc_watch();
  uint64_t count() const;

 private:
  uint64_t start_;
};

}  // namespace tg::test
