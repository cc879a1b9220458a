/*
 * Runs journalctl and splits its output into lines as it arrives, and reads the text of a time
 * window. ReadJournal passes each chunk to lineReader, which fills the result's vector directly,
 * so lines read before a failure are kept. Finish has to follow the last Feed, because it adds a
 * last line that has no newline.
 */
#include "sys/journal.hpp"

#include <string_view>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "sys/process.hpp"

namespace kelvra::sys {
namespace {

// Splits streamed output into lines, up to the first one that is too long.
class lineReader {
 public:
  explicit lineReader(std::vector<std::string>& lines) : lines_(lines) {}
  void Feed(std::string_view chunk) {
    if (stopped_) return;
    partial_.append(chunk);
    size_t start = 0;
    // Lines may span chunks: "ab\nc" adds "ab" and keeps "c", and a following "d\n" then adds
    // "cd".
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      // When `take` refuses a line it has also emptied partial_, so `start` no longer fits it.
      if (!take(std::string_view(partial_).substr(start, nl - start))) return;
    }
    partial_.erase(0, start);
    // Checked for the unfinished line too, so output without newlines cannot fill the memory.
    if (partial_.size() > kJournalLineMax) stop();
  }
  void Finish() {
    if (!stopped_ && !partial_.empty()) take(partial_);
    partial_.clear();
  }

 private:
  bool take(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kJournalLineMax) {
      stop();
      return false;
    }
    lines_.emplace_back(line);
    return true;
  }
  void stop() {
    stopped_ = true;
    partial_.clear();
    partial_.shrink_to_fit();
  }

  std::vector<std::string>& lines_;
  std::string partial_;
  bool stopped_ = false;
};

}  // namespace

std::optional<base::Duration> JournalWindow(std::string_view text) {
  text = base::ascii::TrimSpace(text);
  if (text.empty()) return base::Duration(base::Duration::Hour);
  auto d = base::ParseDuration(text);
  if (!d || d->ns <= 0) return std::nullopt;
  return *d;
}

JournalLines ReadJournal(std::vector<std::string> args) {
  JournalLines out;
  out.lines.reserve(256);
  lineReader reader(out.lines);
  Command cmd{.program = "journalctl", .args = std::move(args)};
  cmd.out = Stream::Capture;
  cmd.out_sink = [&](std::string_view chunk) { reader.Feed(chunk); };
  Completed r = Execute(cmd);
  reader.Finish();
  if (r.err) out.err = base::Errorf("journalctl: %v", r.err);
  return out;
}

}  // namespace kelvra::sys
