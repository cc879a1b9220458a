/*
 * Runs one pass of a live migration as a recorded step and redacts source secrets from the text it
 * logs. runStep loads the record and its account, obtains the credentials, appends a running step,
 * opens that step's log, calls the body and settles the step from the outcome. The log's context
 * sinks and its write method redact before they append, using a literal matcher that is cached per
 * thread and per process. Record changes go through changeLiveMigration, after which the caller's
 * copy is replaced by the saved one. The remaining functions help pass bodies with destination
 * checks, ownership and modes, tree counts and text formatting.
 */
#include "livemig/step.hpp"

#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/time.hpp"
#include "livemig/vault.hpp"
#include "opreg/failure.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/runas.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::livemig {

// ---- redaction ----------------------------------------------------------------------

namespace {

// Calls fn with each secret of the credentials in redaction order.
template <class F>
void eachSecret(const liveCredentials& c, F&& fn) {
  // liveSecrets and matcherForCredentials both walk the credentials through here, so the list one
  // builds and the list the other compares agree in order and count. Empty and short values are
  // passed on as well; the length filter comes later.
  if (c.SSH) {
    fn(std::string_view(c.SSH->Password));
    fn(std::string_view(c.SSH->PrivateKey));
  }
  if (c.FTP) fn(std::string_view(c.FTP->Password));
  if (c.MySQL) fn(std::string_view(c.MySQL->Password));
  for (const liveIMAPCredential& i : c.IMAP) fn(std::string_view(i.Pass));
  c.minted.each(fn);
}

// Shorter values are left alone, since replacing a one- or two-byte string would blot out ordinary
// text. The minimum also guarantees the two bytes that pairAt reads.
constexpr size_t kMinSecret = 3;
constexpr size_t kRedactorCache = 32;

// The secrets of one list as literals, found by their first two bytes: a
// bit per byte pair says whether any secret begins with it, and a chain per
// pair lists those secrets in the list's order. There is nothing to compile
// and so nothing that can fail: every list is matched whole.
class secretMatcher {
 public:
  explicit secretMatcher(const std::vector<std::string>& secrets) {
    for (const std::string& s : secrets)
      if (s.size() >= kMinSecret) secrets_.push_back(s);
    // -1 ends a chain, both here and in head_.
    next_.assign(secrets_.size(), -1);
    // Built from the back, so each chain runs in the list's order.
    for (size_t i = secrets_.size(); i-- > 0;) {
      const unsigned pair = pairAt(secrets_[i].data());
      // Pushes the secret onto the front of its pair's chain. With "abc" at 0 and "abd" at 1,
      // index 1 goes in first and 0 then points to it, so the chain reads 0, 1.
      next_[i] = head_[pair];
      head_[pair] = static_cast<int32_t>(i);
      // The upper ten bits of the pair choose a word and the lower six a bit in it. "ab" gives
      // 0x6261, or 25185, which is word 393, bit 33.
      seen_[pair >> 6] |= uint64_t{1} << (pair & 63);
    }
  }
  bool empty() const { return secrets_.empty(); }

  // The first place at or after `from` where a secret begins, and its length
  // (the first in the list's order where several begin there); npos if none.
  std::pair<size_t, size_t> find(std::string_view text, size_t from) const {
    if (text.size() < kMinSecret) return {std::string_view::npos, 0};
    const char* data = text.data();
    const size_t n = text.size();
    // Stopping one byte before the end keeps the two-byte read inside the text.
    for (size_t i = from; i + 1 < n; i++) {
      const unsigned pair = pairAt(data + i);
      // The 8 KiB bitmap rules out most positions of ordinary text without touching the 256 KiB
      // head table.
      if (!(seen_[pair >> 6] >> (pair & 63) & 1)) continue;
      for (int32_t k = head_[pair]; k >= 0; k = next_[k]) {
        const std::string& s = secrets_[k];
        // The length test must come first, or memcmp could read past the end of the text. The
        // first hit wins even when a longer secret later in the chain begins at the same place.
        if (s.size() <= n - i && std::memcmp(data + i, s.data(), s.size()) == 0) return {i, s.size()};
      }
    }
    return {std::string_view::npos, 0};
  }

 private:
  // The casts through unsigned char matter where char is signed: a byte above 127 would otherwise
  // turn negative and give an index outside the tables.
  static unsigned pairAt(const char* p) {
    return static_cast<unsigned char>(p[0]) | static_cast<unsigned>(static_cast<unsigned char>(p[1])) << 8;
  }
  std::vector<std::string> secrets_;
  std::vector<int32_t> next_;
  std::vector<int32_t> head_ = std::vector<int32_t>(1 << 16, -1);
  std::array<uint64_t, (1 << 16) / 64> seen_{};
};

// Gives the shared matcher for a list, or null when no secret is long enough to match. The length
// before each secret keeps the key unambiguous: "abc" and "def" give "3:abc3:def", while "abcdef"
// alone gives "6:abcdef".
std::shared_ptr<const secretMatcher> matcherOf(const std::vector<std::string>& secrets) {
  std::string key;
  for (const std::string& s : secrets)
    if (s.size() >= kMinSecret) key += std::to_string(s.size()) + ":" + s;
  if (key.empty()) return nullptr;
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const secretMatcher>> cache;  // guarded by mu
  // Held while a matcher is built too, so two threads arriving with the same new list do not both
  // build it.
  std::lock_guard g(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto m = std::make_shared<const secretMatcher>(secrets);
  // The whole cache is dropped when full. Matchers still in use live on through their shared
  // pointers.
  if (cache.size() >= kRedactorCache) cache.clear();
  cache.emplace(std::move(key), m);
  return m;
}

// A step's lines come one by one with the same secrets: the thread's last
// list is kept with its matcher and compared in place before anything is
// built.
struct lastMatcher {
  std::vector<std::string> secrets;
  std::shared_ptr<const secretMatcher> matcher;
  bool set = false;
};

// One instance per thread, so reading and replacing it needs no lock.
lastMatcher& threadLast() {
  thread_local lastMatcher last;
  return last;
}

std::shared_ptr<const secretMatcher> matcherForList(const std::vector<std::string>& secrets) {
  lastMatcher& last = threadLast();
  if (last.set && secrets == last.secrets) return last.matcher;
  last.secrets = secrets;
  last.matcher = matcherOf(secrets);
  last.set = true;
  return last.matcher;
}

// Compares the credentials with the thread's last list without copying a secret. The comparison is
// repeated on each call because the list can grow while a step runs, as secrets are minted.
std::shared_ptr<const secretMatcher> matcherForCredentials(const liveCredentials& c) {
  lastMatcher& last = threadLast();
  if (last.set) {
    size_t i = 0;
    bool same = true;
    eachSecret(c, [&](std::string_view s) {
      same = same && i < last.secrets.size() && last.secrets[i] == s;
      i++;
    });
    // The count check catches a list that shrank: if two secrets match the first two of three
    // stored ones, same is still true but i is 2, not 3.
    if (same && i == last.secrets.size()) return last.matcher;
  }
  return matcherForList(liveSecrets(c));
}

std::string redactWith(std::string_view text, const secretMatcher* m) {
  if (!m) return std::string(text);
  // A text without secrets is the usual case and leaves here with a single copy.
  auto [at, len] = m->find(text, 0);
  if (at == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (at != std::string_view::npos) {
    out.append(text.substr(pos, at - pos));
    out += "***";
    // The search goes on in the original text, just past the match, so the inserted stars are
    // never searched themselves. For "pw=hunter2;" with the secret "hunter2", find gives 3 and 7,
    // "pw=***" is written, and the copy resumes at 10 with ";".
    pos = at + len;
    std::tie(at, len) = m->find(text, pos);
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::vector<std::string> liveSecrets(const liveCredentials& c) {
  std::vector<std::string> s;
  eachSecret(c, [&](std::string_view v) { s.emplace_back(v); });
  return s;
}

std::string redactSecretList(std::string_view text, const std::vector<std::string>& secrets) {
  return redactWith(text, matcherForList(secrets).get());
}

std::string redactSecrets(std::string_view text, const liveCredentials* creds) {
  if (!creds) return std::string(text);
  return redactWith(text, matcherForCredentials(*creds).get());
}

std::string redactedLine(std::string_view text, const liveCredentials* creds) {
  // Redaction has to see the whole text before the first line is cut out. A private key spans
  // several lines and matches only as a whole, so cutting first would let its opening line
  // through.
  return textfmt::firstLine(base::ascii::TrimSpace(redactSecrets(text, creds)));
}

// ---- the step log -------------------------------------------------------------------

namespace {

// A failed write is ignored on purpose: trouble with the log does not fail the step. A negative
// descriptor means the log is closed.
void appendOnce(int fd, const std::string& s) {
  if (fd < 0) return;
  (void)sys::WriteAll(fd, s);
}

std::string timeOfDay() { return base::Time::Now().UTC().Format("15:04:05"); }

}  // namespace

stepLog::~stepLog() { Close(); }

// Does no redaction of its own; the sinks set up in openStepLog pass text that is already
// redacted.
void stepLog::line(std::string_view text) { appendOnce(fd_, timeOfDay() + " " + std::string(text) + "\n"); }

void stepLog::write(std::string_view label, std::string_view text) {
  if (fd_ < 0) return;
  // Redact before trimming: a secret that itself ends in a newline would no longer match once the
  // trailing newlines were gone.
  std::string body = redactSecrets(text, creds_);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  appendOnce(fd_, "--- " + std::string(label) + " ---\n" + body + "\n");
}

// May be called repeatedly. runStep closes the log explicitly and the destructor calls this again,
// which then finds -1 and does nothing.
void stepLog::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<std::unique_ptr<stepLog>> openStepLog(const opreg::Ctx* ctx, const LiveMigration& m,
                                                   const LiveStep& step, const liveCredentials* creds) {
  if (base::Error e = base::MkdirAll(LiveMigrationLogDir(m.ID), 0700)) return base::Fail(e);
  const std::string path = LiveMigrationDir(m.ID) + "/" + step.Log;
  // O_APPEND puts each write at the current end of the file, O_CLOEXEC keeps the descriptor from
  // programs the step executes, and O_NOFOLLOW makes the open fail if the log's own name is a
  // symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  // The constructor is private and open to this friend function only, so make_unique cannot be
  // used.
  std::unique_ptr<stepLog> log(new stepLog());
  log->fd_ = fd;
  log->path_ = path;
  log->creds_ = creds;
  appendOnce(fd, base::Sprintf("=== %s %s pass, step %d, %s ===\n", step.Service, step.Pass, step.Seq,
                               liveStamp(base::Time::Now())));
  // The sinks hold a plain pointer to the log that owns them. Moving the unique_ptr leaves the
  // object where it is, so the pointer stays good for as long as the log exists.
  stepLog* l = log.get();
  log->ctx.Actor = ctx ? ctx->Actor : std::string();
  // The caller's sinks are copied into the closures. Without a context, or with an empty sink,
  // lines go to the file alone.
  std::function<void(const std::string&)> info = ctx ? ctx->Log : nullptr;
  std::function<void(const std::string&)> warn = ctx ? ctx->Warn : nullptr;
  log->ctx.Log = [l, info](const std::string& s) {
    std::string r = redactSecrets(s, l->creds_);
    l->line(r);
    if (info) info(r);
  };
  log->ctx.Warn = [l, warn](const std::string& s) {
    std::string r = redactSecrets(s, l->creds_);
    l->line(r);
    if (warn) warn(r);
  };
  return log;
}

// ---- the runner ---------------------------------------------------------------------

base::Result<LoadedLive> loadLive(std::string_view id) {
  auto m = LoadLiveMigration(id);
  if (!m) return base::Fail(m.error());
  auto a = state::LoadAccount(m->Account);
  if (!a)
    return base::Fail(opreg::Fail(
        "not_found", "account",
        base::Sprintf("live migration %s targets account %q, which does not exist on this node", m->ID, m->Account)));
  return LoadedLive{std::move(*m), std::move(*a)};
}

base::Error validLivePass(std::string_view pass) {
  if (pass == "initial" || pass == "delta" || pass == "final") return nullptr;
  return opreg::Fail("invalid_parameter", "pass", base::Sprintf("unknown pass %q (initial, delta or final)", pass));
}

// The cap applies to the fallback too. With a fallback of 4, n = 0 gives 4 and n = 50 gives 16.
int64_t liveTransfers(int64_t n, int64_t fallback) { return std::min(n > 0 ? n : fallback, kMaxLiveTransfers); }

base::Result<int64_t> startLiveStep(LiveMigration& m, std::string_view service, std::string_view name,
                                    std::string_view pass, std::string_view tool) {
  int64_t seq = 0;
  auto saved = changeLiveMigration(m.ID, [&](LiveMigration& stored) -> base::Result<void> {
    // The number is taken from the stored record inside the callback, not from m, which may be
    // behind what other processes have saved.
    seq = stored.StartStep(service, name, pass, tool).Seq;
    return base::Ok();
  });
  if (!saved) return base::Fail(saved.error());
  // Replaces the whole record, so pointers into the old m.Steps must not be used after this.
  m = std::move(*saved);
  return seq;
}

base::Result<void> settleLiveStep(LiveMigration& m, int64_t seq, const std::function<void(LiveStep&)>& change,
                                  const std::function<void(LiveMigration&)>& also) {
  const LiveStep* mine = m.Step(seq);
  // A copy taken up front, ready to be put back should the stored record no longer have the step.
  const LiveStep kept = mine ? *mine : LiveStep{};
  auto saved = changeLiveMigration(m.ID, [&](LiveMigration& stored) -> base::Result<void> {
    LiveStep* s = stored.Step(seq);
    if (!s && mine) {
      stored.Steps.push_back(kept);
      s = &stored.Steps.back();
    }
    // If neither record has the step, change is skipped, yet also still runs.
    if (s) change(*s);
    if (also) also(stored);
    return base::Ok();
  });
  if (!saved) return base::Fail(saved.error());
  m = std::move(*saved);
  return base::Ok();
}

std::pair<LiveStepResult, base::Error> runStep(const opreg::Ctx* ctx, std::string_view id, std::string_view service,
                                               std::string_view name, std::string_view pass, std::string_view tool,
                                               const StepBody& body) {
  // The checks from here to the pass name come before startLiveStep, so a refusal by one of them
  // leaves no entry in the record.
  if (base::Error e = sys::RequireRoot()) return {LiveStepResult{}, e};
  auto loaded = loadLive(id);
  if (!loaded) return {LiveStepResult{}, loaded.error()};
  LiveMigration& m = loaded->migration;
  auto creds = requireLiveCredentials(ctx, m);
  if (!creds) return {LiveStepResult{}, creds.error()};
  if (base::Error e = validLivePass(pass)) return {LiveStepResult{}, e};
  auto started = startLiveStep(m, service, name, pass, tool);
  if (!started) return {LiveStepResult{}, started.error()};
  const int64_t seq = *started;
  // m already holds the new step, because startLiveStep replaced it with the saved record; that is
  // what makes this lookup by number valid.
  auto log = openStepLog(ctx, m, *m.Step(seq), &*creds);
  if (!log) return {LiveStepResult{}, log.error()};

  LiveStepResult r{.ID = m.ID,
                   .Account = loaded->account.Username,
                   .Service = std::string(service),
                   .Pass = std::string(pass),
                   .Tool = std::string(tool),
                   .Log = m.Step(seq)->Log};
  base::Error err = guardedBody([&] { return body(**log, m, loaded->account, *creds, r); });
  (*log)->Close();

  base::Result<void> settled = finishLiveStep(m, seq, r, err, &*creds, "stopped part-way; re-run to resume");
  if (!settled) return {std::move(r), settled.error()};
  return {std::move(r), err};
}

base::Error guardedBody(const std::function<base::Error()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    return base::Errorf("%s", e.what());
  }
}

base::Result<void> finishLiveStep(LiveMigration& m, int64_t seq, LiveStepResult& r, const base::Error& err,
                                  const liveCredentials* creds, std::string_view partialReason) {
  std::string reason;
  // An error outranks Resumable, and Resumable outranks the items: a resumable pass is "partial"
  // even if some items failed.
  if (err) {
    r.State = "failed";
    r.OK = false;
    // Redacted here because the reason is stored in the record, not just shown.
    reason = textfmt::firstLine(redactSecrets(err.Message(), creds));
  } else if (r.Resumable) {
    r.State = "partial";
    r.OK = false;
    reason = std::string(partialReason);
  } else {
    r.State = "done";
    r.OK = true;
    // One "FAIL" is enough to fail the pass; "WARN" leaves it done.
    for (const LiveItem& it : r.Items)
      if (it.Status == "FAIL") r.OK = false;
    if (!r.OK) {
      r.State = "failed";
      reason = "one or more items failed";
    }
  }
  return settleLiveStep(m, seq, [&](LiveStep& step) {
    step.Finish(r.State, reason);
    step.Counts = r.Counts;
    step.Tool = r.Tool;
    // Read after Finish, so the result reports the run time of the settled step.
    r.Seconds = step.Seconds;
  });
}

// ---- shared checks ------------------------------------------------------------------

namespace {

// The last element of a path that is neither empty nor ".".
std::string_view lastElement(std::string_view path) {
  // Trailing slashes and "." elements are peeled off until a real name is left. "a/../." loses its
  // ".", then its slash, and yields ".."; "." alone ends as an empty string.
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last != ".") return last;
    path.remove_suffix(last.size());
  }
}

}  // namespace

base::Result<std::string> liveDest(const state::Account& account, std::string_view dest) {
  const std::string home = base::CleanPath("/home/" + account.Username);
  if (dest.empty())
    return base::Fail(opreg::Fail(
        "invalid_parameter", "dest",
        base::Sprintf("name the destination, relative to /home/%s (for example domains/example.com/public_html)",
                      account.Username)));
  // The last name written is the place meant: one that climbs (migrated/..)
  // would pour the tree into the directory above it, the home at worst.
  if (lastElement(dest) == "..")
    return base::Fail(opreg::Fail(
        "invalid_parameter", "dest",
        base::Sprintf("the destination %q ends by climbing out of the directory it names", dest)));
  // An absolute path is taken as written and a relative one is put under the home. Only after
  // CleanPath has folded the ".." elements does the prefix test mean anything: "x/../../bob"
  // becomes /home/bob and is refused.
  std::string p = dest.front() == '/' ? std::string(dest) : home + "/" + std::string(dest);
  p = base::CleanPath(p);
  // The slash in the prefix keeps a sibling such as /home/ann2 from passing as inside /home/ann.
  // The home itself is accepted, for instance for ".".
  if (p == home || p.starts_with(home + "/")) return p;
  return base::Fail(opreg::Fail(
      "invalid_parameter", "dest",
      base::Sprintf("the destination must be inside /home/%s; %q is not", account.Username, dest)));
}

namespace {

// find <dir> -type <kind> -exec chmod <mode> {} + as the owner, without
// supplementary groups, as every program of hers runs.
base::Error chmodAsOwner(const std::string& owner, const sys::UnixIDs& ids, std::string_view dir, const char* kind,
                         const char* mode) {
  // The arguments go to find as a list. Error output is merged into the captured output so that
  // the message below can show what find or chmod said.
  sys::Command c{.program = "find",
                 .args = {std::string(dir), "-type", kind, "-exec", "chmod", mode, "{}", "+"},
                 .out = sys::Stream::Capture,
                 .err = sys::Stream::Merge,
                 .uid = ids.uid,
                 .gid = ids.gid};
  sys::Completed done = sys::runAsAccountUser(owner, c);
  if (!done.err) return nullptr;
  return base::Errorf("find %s -type %s -exec chmod %s {} +: %w\n%s", dir, kind, mode, done.err, done.out);
}

}  // namespace

base::Error normaliseTree(const opreg::Ctx* ctx, std::string_view owner, std::string_view dir, bool modes) {
  const std::string who = std::string(owner) + ":" + std::string(owner);
  // Must come before the mode changes: those run as the owner, who can chmod only what she already
  // owns. The group is taken to have the same name as the account.
  if (base::Error e = sys::RunQ("chown", {"-R", who, std::string(dir)}))
    return base::Errorf("taking ownership of %s: %w", dir, e);
  if (!modes) return nullptr;
  opreg::Logf(ctx, "normalising permissions under %s to 755/644", dir);
  auto ids = sys::userIDs(owner);
  if (!ids) return base::Errorf("normalising directory modes: %w", ids.error());
  // Directories go first, so the file pass walks directories already set to 755.
  if (base::Error e = chmodAsOwner(std::string(owner), *ids, dir, "d", "755")) return base::Errorf("normalising directory modes: %w", e);
  if (base::Error e = chmodAsOwner(std::string(owner), *ids, dir, "f", "644")) return base::Errorf("normalising file modes: %w", e);
  return nullptr;
}

TreeCounts treeCounts(std::string_view dir) {
  TreeCounts c;
  std::string root(dir);
  // fts_open takes a null-terminated array of mutable strings, hence the local copy of the path.
  char* argv[] = {root.data(), nullptr};
  // FTS_PHYSICAL reports links themselves, not their targets. FTS_NOCHDIR leaves the working
  // directory alone, which the whole process shares.
  FTS* fts = ::fts_open(argv, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
  // A tree that cannot be opened counts as zero files and zero bytes; the caller gets no error.
  if (!fts) return c;
  while (FTSENT* e = ::fts_read(fts)) {
    switch (e->fts_info) {
      // Directories come up twice, before and after their contents, and neither visit counts. The
      // error and no-stat kinds are left out because their stat data cannot be relied on for a
      // size.
      case FTS_D:
      case FTS_DP:
      case FTS_DNR:
      case FTS_DC:
      case FTS_ERR:
      case FTS_NS:
      case FTS_NSOK:
        break;
      default:
        c.files++;
        // This is the apparent size, not the blocks used. A link adds its own size, and a file
        // with several hard links in the tree is added once per name.
        c.bytes += e->fts_statp->st_size;
    }
  }
  ::fts_close(fts);
  return c;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  for (size_t p = 0; p < text.size();) {
    size_t nl = text.find('\n', p);
    // A last line without a newline runs to the end of the text; p then passes the size and the
    // loop stops. "a\r\n\n b" gives "a" and "b".
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view l = base::ascii::TrimSpace(text.substr(p, nl - p));
    if (!l.empty()) out.emplace_back(l);
    p = nl + 1;
  }
  return out;
}

std::string formatCounts(const std::map<std::string, int64_t>& counts) {
  std::string s;
  // The map's key order makes the output stable: bytes 10 and files 2 give "bytes 10, files 2".
  for (const auto& [k, v] : counts) {
    if (!s.empty()) s += ", ";
    s += base::Sprintf("%s %d", k, v);
  }
  return s;
}

std::string LiveStepResult::Text() const {
  std::string s = base::Sprintf("[kelvra] %s %s pass on %s (%s)\n", Service, Pass, Account, State);
  if (!Tool.empty()) s += base::Sprintf("  tool: %s\n", Tool);
  for (const LiveItem& it : Items) {
    // A name over 44 bytes keeps its first 43 and gains an ellipsis, which for plain ASCII comes
    // to 44 characters and fits the column below.
    std::string name = it.Name.size() > 44 ? it.Name.substr(0, 43) + "…" : it.Name;
    std::string l = base::Sprintf("  %-4s %-44s", it.Status, name);
    if (!it.Detail.empty()) l += " " + it.Detail;
    while (!l.empty() && l.back() == ' ') l.pop_back();
    s += l + "\n";
  }
  if (!Counts.empty()) s += "  " + formatCounts(Counts) + "\n";
  for (const std::string& w : Warnings) s += base::Sprintf("  WARNING: %s\n", w);
  if (!NotCopied.empty()) s += "  not copied: " + textfmt::Join(NotCopied, ", ") + "\n";
  if (!Log.empty()) s += base::Sprintf("  log: %s\n", Log);
  // Tested before OK, since finishLiveStep sets OK to false for a partial pass and it would
  // otherwise be reported as having failures.
  if (Resumable)
    s += "  the transfer stopped part-way and can be resumed — run the same command again\n";
  else if (OK)
    s += "  the pass is green\n";
  else
    s += "  the pass has failures — see the lines above and the log\n";
  return s;
}

}  // namespace kelvra::livemig
