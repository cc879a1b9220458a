/*
 * Turns command-line words into one call of a registered operation and renders its result. The
 * longest command form of up to three words wins, and the words after it become the parameters.
 * These are parsed and passed through the operation's own hook before the node write lock is
 * sought, so a usage mistake never waits for the lock. The lock is then held through the call and
 * the rendering. Errors are returned with status 1, and a default Dispatched means that no
 * registered command or group matched.
 */
#include "cli/dispatch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "cli/params.hpp"
#include "cli/render.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"

namespace kelvra::cli {

using base::Errorf;
using base::Sprintf;

namespace {

// Twenty minutes, used when KELVCTL_LOCK_WAIT is unset, empty or does not parse.
constexpr base::Duration kDefaultLockWait = base::Duration(1200 * base::Duration::Second);
constexpr base::Duration kHandoverWait = base::Duration(30 * base::Duration::Second);

std::string join(const std::vector<std::string>& v, size_t n, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < n && i < v.size(); i++) s += (i ? std::string(sep) : "") + v[i];
  return s;
}

// Only spaces separate words and a run of them counts as one, so trailing blanks add no empty
// word.
std::vector<std::string> splitBlanks(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') j++;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Points standard output at standard error until destroyed.
class StdoutToStderr {
 public:
  // Flushing first sends text already buffered to the real standard output. The saved copy is
  // numbered 3 or higher, clear of the standard descriptors, and closes on exec. If the copy
  // fails, nothing is redirected.
  StdoutToStderr() {
    flushStdout();
    saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (saved_ >= 0) ::dup2(2, 1);
  }
  ~StdoutToStderr() {
    if (saved_ < 0) return;
    // Text buffered during the redirect must leave while descriptor 1 still means standard error.
    flushStdout();
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  // The program writes through stdio and file descriptors, never iostreams
  // (whose set-up every start would pay).
  static void flushStdout() { std::fflush(stdout); }
  int saved_ = -1;
};

}  // namespace

base::Duration cliLockWait() {
  const char* v = std::getenv("KELVCTL_LOCK_WAIT");
  if (!v || !*v) return kDefaultLockWait;
  // A bare number means seconds: 90 is parsed as "90s".
  auto d = base::ParseDuration(std::string(v) + "s");
  return d ? *d : kDefaultLockWait;
}

base::Error BusyFailure(const std::optional<nodelock::Holder>& holder, const std::string& op, base::Duration waited) {
  std::string msg = Sprintf("this node is busy with %s; %s did not start", nodelock::Describe(holder, base::Time::Now()), op);
  if (waited.ns >= 1) msg += Sprintf(" (waited %s)", waited);
  if (holder && holder->Yields)
    msg += ". It gives the node up between units, so try again shortly";
  else
    msg += ". Try again when it has finished";
  return opreg::Fail("node_busy", "", msg);
}

base::Result<std::unique_ptr<nodelock::Handle>> lockForCLI(const opreg::Op& op) {
  // An empty handle is a success that means no lock is taken, so callers must test the pointer as
  // well as the result.
  if (!op.Mutates || op.Unlocked || ::geteuid() != 0) return std::unique_ptr<nodelock::Handle>();
  const base::Duration wait = cliLockWait();
  const std::string dir = paths::Tasks();
  auto current = [&dir]() -> std::optional<nodelock::Holder> {
    auto h = nodelock::Peek(dir);
    return h ? *h : std::nullopt;
  };
  auto handle = nodelock::AcquireWait(dir, wait, [&] {
    opreg::FdWriter(2)(Sprintf("kelvctl: waiting for the node write lock: %s is rendering this node\n",
                               nodelock::Describe(current(), base::Time::Now())));
  });
  if (handle) return handle;
  // The holder is looked up again here, as it may have changed since the waiting message.
  if (base::Is(handle.error(), nodelock::ErrBusy())) return base::Fail(BusyFailure(current(), op.Name, wait));
  return base::Fail(Errorf("%s: %w", op.Name, handle.error()));
}

base::Error groupUsageError(const std::vector<std::string>& words) {
  if (words.empty()) return {};
  // Tries the longer prefix first: "tb zone del" is judged against the forms under "tb zone",
  // while "tb bogus" finds none at two words and is reported under "tb".
  for (size_t i = std::min<size_t>(2, words.size()); i >= 1; i--) {
    std::vector<std::string> next;
    for (const opreg::Op* op : opreg::Registered()) {
      // A form whose first word is not there cannot match: most are passed
      // over without splitting them.
      if (op->CLI.find(words[0]) == std::string::npos) continue;
      auto form = splitBlanks(op->CLI);
      // The form must have a word beyond the prefix, or form[i] below would read past its end.
      if (form.size() <= i || !std::equal(form.begin(), form.begin() + static_cast<long>(i), words.begin())) continue;
      if (std::find(next.begin(), next.end(), form[i]) == next.end()) next.push_back(form[i]);
    }
    if (next.empty()) continue;
    std::string prefix = join(words, i, " ");
    if (words.size() == i) return Errorf("usage: kelvctl %s %s ...", prefix, join(next, next.size(), "|"));
    return Errorf("unknown subcommand: %s %s", prefix, words[i]);
  }
  return {};
}

Dispatched DispatchCLI(const opreg::WriteFn& out, const std::vector<std::string>& args, const opreg::WriteFn& lines) {
  if (args.empty()) return {};
  bool json = false;
  std::vector<std::string> words;
  // The switch is taken out wherever it stands, so it neither breaks up a command form nor reaches
  // ParseCLI.
  for (const std::string& a : args) {
    if (a == "--json" || a == "-json")
      json = true;
    else
      words.push_back(a);
  }
  if (words.empty()) return {};

  const opreg::Op* op = nullptr;
  size_t used = 0;
  for (size_t n = std::min<size_t>(3, words.size()); n >= 1 && !op; n--) {
    op = opreg::LookupCommand(join(words, n, " "));
    if (op) used = n;
  }
  if (!op) {
    if (auto err = groupUsageError(words)) return {true, 1, err};
    return {};
  }

  const std::vector<std::string> rest(words.begin() + static_cast<long>(used), words.end());
  auto params = ParseCLI(*op, rest);
  if (!params) return {true, 1, params.error()};
  if (op->CLIInput) {
    params = op->CLIInput(*params);
    if (!params) return {true, 1, params.error()};
  }

  opreg::Ctx ctx = json ? opreg::CLIContext(opreg::FdWriter(2)) : opreg::CLIContext(lines ? lines : out);
  ctx.LockWait = cliLockWait();

  auto lock = lockForCLI(*op);
  if (!lock) return {true, 1, lock.error()};
  std::unique_ptr<nodelock::Handle> handle = std::move(*lock);  // released on every way out
  if (handle) {
    handle->Describe(nodelock::Holder{.Op = op->Name, .Actor = "cli", .Yields = op->Batch});
    if (op->Batch) {
      // The callbacks hold a plain pointer, so they must not be called once the handle is
      // released.
      nodelock::Handle* h = handle.get();
      ctx.Offer = [h] { return h->Yield({}, kHandoverWait); };
      ctx.Count = [h](int64_t done, int64_t total, const std::string& unit) {
        h->Progress(Sprintf("%d of %d %s", done, total, unit));
      };
    }
  }

  base::Result<base::Any> result;
  if (json) {
    // The redirect ends with this block, before RenderJSON runs, so only output made during the
    // call is diverted.
    StdoutToStderr redirect;
    result = op->Invoke(ctx, *params);
  } else {
    result = op->Invoke(ctx, *params);
  }
  if (!result) return {true, 1, result.error()};

  const int status = ResultExitCode(*result).value_or(0);
  if (json) return {true, status, RenderJSON(out, *result)};
  // A mutation whose result is no text renderer succeeds without printing that result; with --json
  // it has already been rendered above.
  if (op->Mutates && !IsTextRenderer(*result)) return {true, status, {}};
  return {true, status, Render(out, *result)};
}

}  // namespace kelvra::cli
