/*
 * Draws a single self-overwriting line on standard error and feeds it download progress. Each
 * TransferProgress adds up its bytes and passes a formatted text to the one shared StatusLine,
 * which limits how often it redraws and remembers whether anything is on screen to erase.
 */
#include "status_line.hpp"

#include <cstdio>
#include <cstring>

#include "environment.hpp"
#include "platform/terminal.hpp"

namespace corvath {

namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

void writeAll(std::string_view text) { (void)platform::writeAll(platform::StandardStream::Error, text); }
}  // namespace

StatusLine& StatusLine::instance() {
  static StatusLine line;
  return line;
}

StatusLine::StatusLine() {
  const std::string term = envOrEmpty("TERM");
  enabled_ = platform::standardErrorIsTerminal() && !term.empty() && term != "dumb";
}

void StatusLine::show(std::string_view text, bool force) {
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  // With a draw at 0 ms, a call at 60 ms is dropped and one at 120 ms draws. After clear() the
  // next call draws at once, as nothing is visible.
  if (!force && visible_ && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  // Returns to the first column and erases to the end of the line, so a shorter text leaves no
  // rest of a longer one.
  std::string line = "\r\033[K";
  line += text;
  writeAll(line);
  visible_ = true;
}

void StatusLine::clear() {
  if (!enabled_ || !visible_) return;
  writeAll("\r\033[K");
  visible_ = false;
}

std::string humanBytes(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // 1536 becomes "1.5 KiB"; the bound of 4 keeps larger values in TiB, the last unit.
  while (bytes >= 1024.0 && unit < 4) {
    bytes /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return buf;
}

TransferProgress::TransferProgress(std::string name, int64_t total)
    : name_(std::move(name)), total_(total), start_(std::chrono::steady_clock::now()) {}

TransferProgress::~TransferProgress() { StatusLine::instance().clear(); }

void TransferProgress::advance(uint64_t bytes) {
  done_ += bytes;
  StatusLine& line = StatusLine::instance();
  if (!line.enabled()) return;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string text = name_ + "  " + humanBytes(static_cast<double>(done_));
  if (total_ > 0) text += " / " + humanBytes(static_cast<double>(total_));
  // The rate is the average since construction, left out for the first 0.05 s, when the divisor is
  // close to zero.
  if (seconds > 0.05) text += "  " + humanBytes(static_cast<double>(done_) / seconds) + "/s";
  line.show(text);
}

}  // namespace corvath
