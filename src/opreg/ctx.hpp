// The operation context handed to every handler.
//
// A `Ctx` says who asked (`Actor`) and where the handler's information lines
// (`Log`), warnings (`Warn`) and progress (`Count`) go; `Offer` lets a batch
// hand the node write lock to waiting writers between units, and `Clock`
// carries cancellation and deadlines. Every sink and hook may be absent: an
// absent sink drops what it would receive. The free functions at the end
// accept a null context and then behave as if every member were absent.
//
// A context belongs to the one run it was made for. The command-line sinks
// write each line with one write(2), so concurrent work inside a handler may
// log through them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fmt.hpp"

namespace kelvra::opreg {

struct Ctx {
  std::string Actor;
  std::function<void(const std::string& line)> Log;
  std::function<void(const std::string& line)> Warn;
  std::function<void(int64_t done, int64_t total, const std::string& unit)> Count;
  std::function<base::Error()> Offer;
  std::optional<base::Context> Clock;
  // How long the caller waits for the node write lock (the command line's
  // KELVCTL_LOCK_WAIT); absent: as long as the command line waits by default.
  std::optional<base::Duration> LockWait;

  // Clock when set, else a context that never ends.
  base::Context Context() const;
  // The cancellation error of Clock; nil when absent or still running.
  base::Error Err() const;

  // Formats one text (no newline added) and hands it to Log / Warn.
  template <class... A>
  void Logf(std::string_view format, const A&... args) const {
    if (Log) Log(base::Sprintf(format, args...));
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) const {
    if (Warn) Warn(base::Sprintf(format, args...));
  }
  void Progress(int64_t done, int64_t total, const std::string& unit) const;
  // Err() when set; else the result of Offer when set; else nil.
  base::Error Yield() const;
};

// Null-safe forms for callers that may hold no context.
template <class... A>
void Logf(const Ctx* c, std::string_view format, const A&... args) {
  if (c) c->Logf(format, args...);
}
template <class... A>
void Warnf(const Ctx* c, std::string_view format, const A&... args) {
  if (c) c->Warnf(format, args...);
}
void Progress(const Ctx* c, int64_t done, int64_t total, const std::string& unit);
base::Error Yield(const Ctx* c);
base::Context ContextOf(const Ctx* c);
base::Error Err(const Ctx* c);

// Where the command-line sinks write: one call per line.
using WriteFn = std::function<void(std::string_view)>;
// Writes all of text to fd with one write(2), repeated only after a short or
// an interrupted one; the failure of the write that failed, as
// "write <name>: <reason>".
base::Error WriteAll(int fd, std::string_view text, std::string_view name);
// Writes each text to fd (WriteAll); failures are dropped.
WriteFn FdWriter(int fd);

// Where a command's result goes: each write is checked, the first failure is
// kept and nothing more is written after it, so the command can end with it.
// It lives as long as the writers it hands out.
class CheckedWriter {
 public:
  // name: what the failure calls fd ("standard output").
  CheckedWriter(int fd, std::string name);
  WriteFn Writer();
  // The first write that failed, or none.
  const base::Error& Failed() const { return failed_; }

 private:
  int fd_;
  std::string name_;
  base::Error failed_;
};

// The command-line context: Actor "cli", Log writes "[kelvra] <line>\n" to
// out, Warn writes "<line>\n" to err (standard error unless given), each
// line's control characters escaped (textfmt::escapeControls).
Ctx CLIContext(WriteFn out, WriteFn err = FdWriter(2));
Ctx CLIContext(int out_fd);

}  // namespace kelvra::opreg
