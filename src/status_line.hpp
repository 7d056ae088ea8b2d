#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvath {

// One transient line on a terminal (download progress, waiting for a lock). It is drawn only
// when standard error is a terminal whose TERM is not "dumb", and erased before any log line,
// so logs written to files and pipes stay exactly as they are.
class StatusLine {
 public:
  static StatusLine& instance();

  bool enabled() const { return enabled_; }
  // Redraws the line; at most about ten times a second unless `force` is set.
  void show(std::string_view text, bool force = false);
  void clear();

 private:
  StatusLine();
  bool enabled_ = false;
  bool visible_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

// Progress of one body download, drawn on the status line.
class TransferProgress {
 public:
  TransferProgress(std::string name, int64_t total);
  ~TransferProgress();
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  void advance(uint64_t bytes);

 private:
  std::string name_;
  int64_t total_;
  uint64_t done_ = 0;
  std::chrono::steady_clock::time_point start_;
};

std::string humanBytes(double bytes);

}  // namespace corvath
