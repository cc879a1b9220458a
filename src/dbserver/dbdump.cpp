#include "dbserver/dbdump.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "dbserver/dbobjects.hpp"
#include "dbserver/dumpbin.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::dbserver {

namespace {

constexpr std::string_view kSandboxLine = "/*M!999999\\- enable the sandbox mode */";
constexpr std::string_view kEngineSchemas[] = {"information_schema", "performance_schema", "mysql", "sys"};
// What the dump and the client may say on standard error: their messages
// quote the account's SQL, so a run that says more is stopped, never kept.
constexpr size_t kClientErrorsMax = 1 << 20;

const RE2& uca1400() {
  static const RE2 re("([a-z0-9]+)_uca1400_[a-z0-9_]+");
  return re;
}

bool nameByte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Whether a line that begins with `c` may name a character set for what
// follows: /*!…*/, SET, \C or charset.
bool mayNameCharset(char c) { return c == '/' || c == 's' || c == 'S' || c == '\\' || c == 'c' || c == 'C'; }

}  // namespace

std::string dumpFileName(std::string_view database) {
  std::string out;
  for (unsigned char c : database) {
    if (nameByte(c)) out += static_cast<char>(c);
    else out += base::Sprintf("%%%02X", static_cast<int64_t>(c));
  }
  return out + ".sql";
}

std::optional<std::string> dumpFileDatabase(std::string_view file) {
  if (!file.ends_with(".sql") || file.size() == 4) return std::nullopt;
  file.remove_suffix(4);
  std::string name;
  for (size_t i = 0; i < file.size(); i++) {
    if (file[i] != '%') {
      name += file[i];
      continue;
    }
    if (i + 2 >= file.size()) return std::nullopt;
    const std::string hex(file.substr(i + 1, 2));
    char* end = nullptr;
    const long v = std::strtol(hex.c_str(), &end, 16);
    if (end != hex.c_str() + 2) return std::nullopt;
    name += static_cast<char>(v);
    i += 2;
  }
  // Only the one spelling dumpFileName gives.
  if (dumpFileName(name) != std::string(file) + ".sql") return std::nullopt;
  return name;
}

base::Result<std::vector<std::string>> engineDatabases() {
  auto rows = engineRows("SHOW DATABASES;");
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> names;
  for (const std::vector<std::string>& r : *rows) {
    if (r.empty()) continue;
    std::string name = unescapeField(r[0]);
    if (name.empty() || std::find(std::begin(kEngineSchemas), std::end(kEngineSchemas), name) != std::end(kEngineSchemas))
      continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> proneCharsetLine(std::string_view line) {
  static const RE2 set(
      R"((?i)^\s*(?:/\*!\d*\s*)?SET\s+(?:(?:SESSION\s+|@@SESSION\.|@@LOCAL\.|@@)?character_set_client\s*=\s*|NAMES\s+|CHARACTER\s+SET\s+|CHARSET\s+)['"`]?([a-z0-9_]+))");
  static const RE2 command(R"((?i)^\s*(?:\\C|charset)\s*['"`]?([a-z0-9_]+))");
  size_t first = 0;
  while (first < line.size() && base::ascii::IsSpace(line[first])) first++;
  if (first == line.size() || !mayNameCharset(line[first])) return std::nullopt;
  // What names a character set stands near the line's head.
  const re2::StringPiece head(line.data(), std::min<size_t>(line.size(), 512));
  std::string charset;
  if (!RE2::PartialMatch(head, set, &charset) && !RE2::PartialMatch(head, command, &charset)) return std::nullopt;
  if (!splitProneCharset(charset)) return std::nullopt;
  return charset;
}

std::string dumpedDatabase::Why() const {
  if (err) return textfmt::firstLine(err.Message());
  if (!leftOut.empty()) return "left out of its dump: " + textfmt::Join(leftOut, "; ");
  return "";
}

namespace {

// The first line of `file` that proneCharsetLine names, read in pieces.
base::Result<std::optional<std::string>> proneIn(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::PathError("open", file, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<char[]> buf(new char[1 << 18]);
  std::string head;  // the head of the line being read, at most 512 bytes
  bool atStart = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), 1 << 18);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", file, errno));
    if (n == 0) break;
    std::string_view data(buf.get(), static_cast<size_t>(n));
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (atStart || head.size() < 512) head.append(piece.substr(0, 512 - std::min<size_t>(head.size(), 512)));
      atStart = false;
      if (nl == std::string_view::npos) break;
      if (auto cs = proneCharsetLine(head)) return std::optional<std::string>(*cs);
      head.clear();
      atStart = true;
      data.remove_prefix(nl + 1);
    }
  }
  if (auto cs = proneCharsetLine(head)) return std::optional<std::string>(*cs);
  return std::optional<std::string>();
}

// Orders the views among `scripts` (which end them) so that a view comes
// after the views its statement names: each is written once every other
// view it names is, and the rest in their order when
// none is left that can be.
void viewsAfterTheirs(std::vector<std::pair<const dbObject*, std::string>>& scripts) {
  auto first = std::find_if(scripts.begin(), scripts.end(), [](const auto& s) { return s.first->kind == "VIEW"; });
  std::vector<std::pair<const dbObject*, std::string>> pending(std::make_move_iterator(first),
                                                               std::make_move_iterator(scripts.end()));
  scripts.erase(first, scripts.end());
  // The server writes what a view reads as `database`.`name`.
  auto names = [](const std::string& script, const dbObject& o) {
    return script.find("." + sqlIdent(o.name)) != std::string::npos;
  };
  while (!pending.empty()) {
    auto ready = std::find_if(pending.begin(), pending.end(), [&](const auto& v) {
      return std::none_of(pending.begin(), pending.end(),
                          [&](const auto& w) { return w.first != v.first && names(v.second, *w.first); });
    });
    if (ready == pending.end()) ready = pending.begin();
    scripts.push_back(std::move(*ready));
    pending.erase(ready);
  }
}

// One run of the dump program into `file`; with `remake`, without the
// triggers, routines and events and without any view, which the caller
// writes after it.
dumpedDatabase runDump(std::string_view database, const std::string& file, bool remake,
                       const std::vector<dbObject>& objects) {
  dumpedDatabase out;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    out.err = base::PathError("open", file, errno);
    return out;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fchmod(fd, 0600) != 0) {  // a file left by an earlier run keeps no looser mode
    out.err = base::PathError("chmod", file, errno);
    return out;
  }
  sys::Command c{.program = mariadbDumpBinary(),
                 .args = {"--protocol=socket", "--single-transaction", "--quick", "--default-character-set=utf8mb4"}};
  if (remake) {
    c.args.push_back("--skip-triggers");
    for (const dbObject& o : objects)
      if (o.kind == "VIEW") c.args.push_back("--ignore-table=" + std::string(database) + "." + o.name);
  } else {
    c.args.insert(c.args.end(), {"--routines", "--events", "--triggers"});
  }
  c.args.insert(c.args.end(), {"--databases", std::string(database)});
  c.out = sys::Stream::File;
  c.file = fd;
  c.err = sys::Stream::Capture;
  c.capture_max = kClientErrorsMax;
  sys::Completed done = sys::Execute(c);
  if (done.err) {
    out.err = base::Errorf("%v: %s", done.err, base::ascii::TrimSpace(done.errout));
    return out;
  }
  if (remake) {
    // Routines and events first, then the triggers over the rows loaded,
    // then the views, as the dump program orders them.
    std::vector<std::pair<const dbObject*, std::string>> scripts;
    for (const char* kind : {"PROCEDURE", "FUNCTION", "EVENT", "TRIGGER", "VIEW"})
      for (const dbObject& o : objects) {
        if (o.kind != kind) continue;
        auto script = remakeScript(database, o, {}, true);
        if (!script) {
          out.leftOut.push_back(
              base::Sprintf("the %s %q (%s)", objectWord(o), o.name, textfmt::firstLine(script.error().Message())));
          continue;
        }
        scripts.emplace_back(&o, std::move(*script));
      }
    viewsAfterTheirs(scripts);
    for (const auto& [o, script] : scripts) {
      if (base::Error err = sys::WriteAll(fd, script)) {
        out.err = base::Errorf("write %s: %w", file, err);
        return out;
      }
      if (splitProneCharset(o->charset))
        out.remade.push_back(base::Sprintf("the %s %q, made in %s", objectWord(*o), o->name, o->charset));
    }
  }
  if (::fsync(fd) != 0) out.err = base::PathError("sync", file, errno);
  return out;
}

}  // namespace

dumpedDatabase dumpDatabase(std::string_view database, const std::string& file) {
  dumpedDatabase out;
  if (database.empty() || database.front() == '-') {
    out.err = base::Errorf("the name %q cannot be handed to the dump program", database);
    return out;
  }
  // An object made while the first run read the database is found in its
  // output, and the second run writes it from the server's text.
  for (int run = 0; run < 2; run++) {
    auto objects = objectsOf(database);
    if (!objects) {
      out = {};
      out.err = base::Errorf("read its triggers, routines, events and views: %w", objects.error());
      return out;
    }
    const bool remake = run > 0 || std::any_of(objects->begin(), objects->end(),
                                               [](const dbObject& o) { return splitProneCharset(o.charset); });
    out = runDump(database, file, remake, *objects);
    if (out.err) return out;
    auto prone = proneIn(file);
    if (!prone) {
      out.err = prone.error();
      return out;
    }
    if (!*prone) return out;
    if (remake) {
      out.leftOut.push_back(base::Sprintf("a line of it switches to %s, which the node does not load", **prone));
      return out;
    }
  }
  return out;
}

namespace {

bool sandboxLine(std::string_view line) { return base::ascii::TrimSpace(line).starts_with(kSandboxLine); }

// MariaDB's uca1400 collations as the same character set's _unicode_ci;
// whether anything changed.
bool rewriteCollations(std::string& line) {
  return line.find("_uca1400_") != std::string::npos && RE2::GlobalReplace(&line, uca1400(), "\\1_unicode_ci") > 0;
}

}  // namespace

std::optional<std::string> loadDumpLine(std::string_view line, bool toMySQL, bool& rewritten) {
  rewritten = false;
  if (toMySQL && sandboxLine(line)) return std::nullopt;
  std::string out(line);
  if (toMySQL) rewritten = rewriteCollations(out);
  return out;
}

namespace {

constexpr size_t kLineStart = 1 << 20;  // the line buffer's first size
constexpr size_t kLineMax = 64 << 20;   // the longest line a dump may hold
constexpr size_t kChunk = 1 << 18;      // the size of one read: a few pipe buffers

struct feedReport {
  int64_t rewritten = 0;
  base::Error err;
};

// A line being assembled across reads: malloc'd and grown with realloc, so
// a long line grows in place (glibc moves large blocks with mremap) instead
// of sitting in memory twice while it is copied.
class lineBuffer {
 public:
  ~lineBuffer() { std::free(p_); }
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  std::string_view view() const { return {p_, n_}; }
  bool append(std::string_view data) {
    if (n_ + data.size() > cap_) {
      size_t cap = std::max({cap_ * 2, n_ + data.size(), kLineStart});
      char* p = static_cast<char*>(std::realloc(p_, cap));
      if (!p) return false;
      p_ = p;
      cap_ = cap;
    }
    std::memcpy(p_ + n_, data.data(), data.size());
    n_ += data.size();
    return true;
  }
  // Empties the buffer and keeps its memory: the next long line reuses the
  // pages the last one faulted in, and the buffer never grows past the
  // longest line a dump may hold.
  void clear() { n_ = 0; }

 private:
  char* p_ = nullptr;
  size_t n_ = 0, cap_ = 0;
};

// Passes the dump from `in` to `out` line by line: a line is cut at its
// newline (and a carriage return before it) and written on with a newline;
// for MySQL the sandbox line is dropped and collations rewritten; a line
// that switches to a character set root's client would read otherwise
// than the server stops the feed. Lines
// that pass unchanged go out as runs straight from the read buffer; a line
// that spans reads is assembled first (at most 64 MiB). Owns both
// descriptors and closes them on every way out.
class dumpFeeder {
 public:
  dumpFeeder(int in, int out, bool toMySQL) : in_(in), out_(out), toMySQL_(toMySQL) {}
  ~dumpFeeder() {
    ::close(in_);
    ::close(out_);
  }

  feedReport run() {
    sys::PipeSignalGuard guard;
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    while (!rep_.err) {
      ssize_t n = ::read(in_, chunk.get(), kChunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        rep_.err = base::Errno(errno);
        break;
      }
      if (n == 0) {
        if (!line_.empty()) rep_.err = emit(line_.view());
        break;
      }
      take(std::string_view(chunk.get(), static_cast<size_t>(n)));
    }
    return rep_;
  }

 private:
  // One read's bytes: the lines it completes, and the start of the next.
  void take(std::string_view data) {
    size_t run = 0;  // start of the run of unchanged lines not written yet
    size_t pos = 0;
    auto flush = [&](size_t end) {
      if (!rep_.err && end > run) rep_.err = sys::WriteAll(out_, data.substr(run, end - run));
    };
    if (!line_.empty()) {  // finish the line an earlier read began
      size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (line_.size() + piece.size() > kLineMax) {
        rep_.err = base::New("bufio.Scanner: token too long");
        return;
      }
      if (!line_.append(piece)) {
        rep_.err = base::Errno(ENOMEM);
        return;
      }
      if (nl == std::string_view::npos) return;
      rep_.err = emit(line_.view());
      line_.clear();
      pos = run = nl + 1;
    }
    while (!rep_.err && pos < data.size()) {
      size_t nl = data.find('\n', pos);
      if (nl == std::string_view::npos) {
        flush(pos);
        if (data.size() - pos > kLineMax) {
          rep_.err = base::New("bufio.Scanner: token too long");
        } else if (!line_.append(data.substr(pos))) {
          rep_.err = base::Errno(ENOMEM);
        }
        return;
      }
      std::string_view line = data.substr(pos, nl - pos);
      if (needsWork(line)) {
        flush(pos);
        if (!rep_.err) rep_.err = emit(line);
        run = nl + 1;
      }
      pos = nl + 1;
    }
    flush(pos);
  }

  // Whether the line cannot go out as it stands, or must be looked at.
  bool needsWork(std::string_view line) const {
    if (!line.empty() && line.back() == '\r') return true;
    size_t first = 0;
    while (first < line.size() && base::ascii::IsSpace(line[first])) first++;
    if (first < line.size() && mayNameCharset(line[first])) return true;
    return toMySQL_ && line.find("_uca1400_") != std::string_view::npos;
  }

  // Writes one line (and its newline) as loadDumpLine passes it on.
  base::Error emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (toMySQL_ && sandboxLine(line)) return {};
    if (auto charset = proneCharsetLine(line))
      return base::Errorf("the dump switches to %s, which root's client would read otherwise than the server; "
                          "the rest of it was not loaded",
                          *charset);
    std::string rewritten;
    if (toMySQL_ && line.find("_uca1400_") != std::string_view::npos) {
      rewritten.assign(line);
      if (rewriteCollations(rewritten)) rep_.rewritten++;
      line = rewritten;
    }
    if (base::Error err = sys::WriteAll(out_, line)) return err;
    return sys::WriteAll(out_, "\n");
  }

  int in_, out_;
  bool toMySQL_;
  lineBuffer line_;
  feedReport rep_;
};

}  // namespace

base::Result<int64_t> loadDump(const std::string& file, std::string_view engine) {
  auto guard = strictClientGuardArgs("mysql");
  if (!guard) return base::Fail(guard.error());
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::PathError("open", file, errno));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in);
    return base::Fail(base::Errno(e));
  }
  bool toMySQL = engine == "mysql";
  feedReport report;
  std::thread feeder([&, in, out = p[1]] { report = dumpFeeder(in, out, toMySQL).run(); });
  sys::Command c{.program = "mysql", .args = rootClientArgs()};
  c.args.insert(c.args.end(), guard->begin(), guard->end());
  c.args.push_back("--binary-mode");
  c.input_fd = p[0];
  c.err = sys::Stream::Capture;
  c.capture_max = kClientErrorsMax;
  sys::Completed done = sys::Execute(c);
  // The client has ended: without a reader the feeder's next write fails
  // and it reports.
  ::close(p[0]);
  feeder.join();
  if (done.err && !base::As<sys::ExitError>(done.err)) return base::Fail(done.err);  // the client never started
  if (report.err) return base::Fail(base::Errorf("read the dump: %w", report.err));
  if (done.err) return base::Fail(base::Errorf("%v\n%s", done.err, done.errout));
  return report.rewritten;
}

}  // namespace kelvra::dbserver
