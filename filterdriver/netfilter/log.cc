/*
 * Limits warnings from all callers to 20 per 10-second window, using counters shared under one
 * mutex. Warnings over the limit are counted, and the count is printed by the first call after the
 * window ends.
 */
#include "filterdriver/netfilter/log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace filterdriver::netfilter {
namespace {

constexpr int kPerWindow = 20;
constexpr std::chrono::seconds kWindow(10);

}  // namespace

void Warn(const std::string& message) {
  static std::mutex mutex;
  static auto window_start = std::chrono::steady_clock::now();
  static int in_window = 0;
  static int suppressed = 0;
  std::lock_guard lock(mutex);
  auto now = std::chrono::steady_clock::now();
  if (now - window_start >= kWindow) {
    if (suppressed > 0) fprintf(stderr, "WARNING: netfilter: %d more warnings\n", suppressed);
    window_start = now;
    in_window = 0;
    suppressed = 0;
  }
  // The 21st warning of a window and those after it are only counted.
  if (++in_window > kPerWindow) {
    ++suppressed;
    return;
  }
  fprintf(stderr, "WARNING: netfilter: %s\n", message.c_str());
}

}  // namespace filterdriver::netfilter
