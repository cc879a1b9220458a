/*
 * Resolves the optional parts of a context at each call, so that handlers need no tests of their
 * own, and writes command-line output to descriptors. Logf formats a line, the sink set by
 * CLIContext escapes and ends it, and a WriteFn carries it to WriteAll. FdWriter drops a write
 * failure, while CheckedWriter keeps the first one for the command's end.
 */
#include "opreg/ctx.hpp"

#include <cerrno>
#include <unistd.h>

#include "base/oserror.hpp"
#include "textfmt/text.hpp"

namespace kelvra::opreg {

base::Context Ctx::Context() const { return Clock ? *Clock : base::Context::Background(); }

base::Error Ctx::Err() const { return Clock ? Clock->Err() : base::Error(); }

void Ctx::Progress(int64_t done, int64_t total, const std::string& unit) const {
  if (Count) Count(done, total, unit);
}

base::Error Ctx::Yield() const {
  // Asked first, so a cancelled run returns without calling Offer.
  if (auto err = Err()) return err;
  if (Offer) return Offer();
  return {};
}

void Progress(const Ctx* c, int64_t done, int64_t total, const std::string& unit) {
  if (c) c->Progress(done, total, unit);
}
base::Error Yield(const Ctx* c) { return c ? c->Yield() : base::Error(); }
base::Context ContextOf(const Ctx* c) { return c ? c->Context() : base::Context::Background(); }
base::Error Err(const Ctx* c) { return c ? c->Err() : base::Error(); }

base::Error WriteAll(int fd, std::string_view text, std::string_view name) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would take nothing again.
    if (n <= 0) return base::PathError("write", name, n < 0 ? errno : EIO);
    // After a short write only the tail is sent: 4 of 10 bytes taken leaves 6 for the next round.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

WriteFn FdWriter(int fd) {
  return [fd](std::string_view text) { (void)WriteAll(fd, text, ""); };
}

CheckedWriter::CheckedWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

WriteFn CheckedWriter::Writer() {
  // Holds a pointer, not a copy, so writers from one object share failed_ and the object must not
  // move while they are in use.
  return [this](std::string_view text) {
    if (!failed_) failed_ = WriteAll(fd_, text, name_);
  };
}

Ctx CLIContext(WriteFn out, WriteFn err) {
  Ctx c;
  c.Actor = "cli";
  // A line may carry what an account wrote: its control characters never
  // reach the terminal as such.
  c.Log = [out = std::move(out)](const std::string& line) { out("[kelvra] " + textfmt::escapeControls(line) + "\n"); };
  c.Warn = [err = std::move(err)](const std::string& line) { err(textfmt::escapeControls(line) + "\n"); };
  return c;
}

Ctx CLIContext(int out_fd) { return CLIContext(FdWriter(out_fd)); }

}  // namespace kelvra::opreg
