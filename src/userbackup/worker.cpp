/*
 * Runs one backup job per process: it reads a JSON control document from descriptor 3, dispatches
 * on its mode to create, list, remove or fetch, and writes a JSON result to descriptor 4.
 * Descriptor 1 carries progress dots during a create and the archive's bytes during a fetch, so
 * log and warning text goes to descriptor 2. A backup is <id>.tar plus a record called the
 * sidecar, <id>.json, held in a local directory or at an rclone remote. A create writes the
 * sidecar only once the archive has succeeded, and retention then counts only the archives whose
 * sidecar can be read.
 */
#include "userbackup/worker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "archive/tar.hpp"
#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/time.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "userbackup/digest.hpp"

namespace kelvra::userbackup {

namespace {

constexpr size_t kCopyBuf = 1 << 20;

// Returns at end of input, so on a pipe it waits until the last write end is closed. An
// interrupted read is retried; any other error drops the text gathered so far.
base::Result<std::string> readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errno(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Any other DestType, the empty one included, is handled as an rclone remote.
bool isLocal(const workerControl& c) { return c.DestType == "local"; }

std::string sidecarText(const workerBackup& rec) { return base::ToJSON(rec, {.indent = 2}) + "\n"; }

// An id names two files at the destination: it must stay one plain name.
base::Error checkID(const std::string& id) {
  // An id such as "../x" would make LocalDir + "/" + id + ".tar" leave the directory, and a NUL
  // would cut the path short once it is passed as a C string.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos)
    return base::Errorf("invalid backup id %q", id);
  return {};
}

// rclone with the destination's environment over sys::ToolEnv, its waits
// bounded: the credential never meets a configuration file or a HOME of the
// account's, and a destination that accepts and never answers fails the run
// within minutes instead of holding it.
sys::Command rcloneCommand(const workerControl& c, std::vector<std::string> args) {
  static constexpr const char* kBounds[] = {"--contimeout", "30s", "--timeout", "5m", "--low-level-retries", "3"};
  // The bounds go right after the subcommand: {"cat", "r:x"} becomes cat, the six bound words,
  // then r:x. The empty case is separate because begin() + 1 would lie past the end.
  args.insert(args.empty() ? args.end() : args.begin() + 1, std::begin(kBounds), std::end(kBounds));
  return sys::Command{.program = c.RcloneBin, .args = std::move(args), .env = sys::ToolEnv(c.RcloneEnv)};
}

const prefixWriter& rcloneErr() {
  static const prefixWriter w{"warn: rclone: "};
  return w;
}

// A member of a listing, matched without regard to case.
const base::Node* member(const base::Node& obj, std::string_view key) {
  // The first match wins when keys differ only in case, and null means no such key. The pointer
  // refers into obj, so it is good only while the parsed document lives.
  for (const auto& [k, v] : obj.members)
    if (base::ascii::ToLower(k) == base::ascii::ToLower(key)) return &v;
  return nullptr;
}

}  // namespace

// Called for every piece of archive output but prints at most one dot a second. The steady clock
// keeps that pace when the wall clock is set, and a dot that cannot be written must not fail the
// backup.
void progressTicker::Tick() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last < std::chrono::seconds(1)) return;
  last = now;
  (void)sys::WriteAll(1, ".");
}

void workerLogLine(const std::string& text) { (void)sys::WriteAll(2, "log: " + text + "\n"); }

// Drops blank lines and sends the rest in a single write: with the prefix "warn: rclone: ", the
// text "a\n\nb\n" becomes "warn: rclone: a\nwarn: rclone: b\n". Nothing is kept between calls, so
// text without a closing newline is printed as a whole line.
void prefixWriter::Write(std::string_view text) const {
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::string out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view piece = text.substr(0, nl);
    if (!base::ascii::TrimSpace(piece).empty()) out += prefix + std::string(piece) + "\n";
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (!out.empty()) (void)sys::WriteAll(2, out);
}

// Matches a top-level name or anything below it: "imap" and "imap/cur" are skipped, "imap2" and
// "docs/imap" are not. The counting pass and the archiving pass must use this same filter, or the
// totals in meta.json would disagree with the archive. Mail is left out here because it is
// archived as a tree of its own.
bool homeSkip(std::string_view rel) {
  for (std::string_view top : {"imap", "backups", ".trash", ".kelvra"}) {
    if (rel == top || (rel.starts_with(top) && rel.size() > top.size() && rel[top.size()] == '/')) return true;
  }
  return false;
}

// Holds the whole output in memory, so it serves listings, sidecars and deletions, while archives
// are streamed elsewhere. On failure the error carries the first line of rclone's own message,
// which listDestination searches.
base::Result<std::string> workerRclone(const workerControl& c, const std::vector<std::string>& args) {
  sys::Command cmd = rcloneCommand(c, args);
  cmd.out = sys::Stream::Capture;
  cmd.err = sys::Stream::Capture;
  sys::Completed run = sys::Execute(cmd);
  if (run.err)
    return base::Fail(base::Errorf("rclone %s: %v: %s", args.empty() ? "" : args[0], run.err,
                                   textfmt::firstLine(base::ascii::TrimSpace(run.errout))));
  return std::move(run.out);
}

// ---- targets and sidecars ---------------------------------------------------------

base::Result<workerTarget> workerOpenTarget(const workerControl& c, const std::string& file) {
  // Either branch returns a descriptor to write the archive to and a finish callback. The caller
  // must call finish once, even when archiving failed: it closes the descriptor, settles the
  // archive and, on success, writes the sidecar.
  if (isLocal(c)) {
    // Only the last path component is created; its parent must exist already.
    if (::mkdir(c.LocalDir.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail(base::PathError("mkdir", c.LocalDir, errno));
    const std::string path = c.LocalDir + "/" + file;
    // O_EXCL makes a second create with the same id fail here, before any data is written, instead
    // of overwriting the earlier archive.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::PathError("open", path, errno));
    workerTarget t{.fd = fd};
    t.finish = [c, path, fd](base::Error archiveErr, const workerBackup& rec) -> base::Error {
      base::Error err = archiveErr;
      // A delayed write error may surface only at close, so close counts too, but the archive's
      // own error takes precedence. On either error the partial file is removed, so it cannot show
      // up in a later listing.
      if (::close(fd) != 0 && !err) err = base::PathError("close", path, errno);
      if (err) {
        ::unlink(path.c_str());
        return err;
      }
      workerLogf("wrote %s (%s)", path, textfmt::humanBytes(rec.Bytes));
      return workerWriteSidecar(c, rec);
    };
    return t;
  }
  // Looked up before the thread starts, so a missing program is reported before any archiving work
  // is done.
  auto bin = sys::LookPath(c.RcloneBin);
  if (!bin) return base::Fail(base::Errorf("starting rclone: %w", bin.error()));
  int p[2];
  // Close-on-exec keeps the write end out of rclone; if rclone held a copy, it would never see the
  // end of its input.
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::Errorf("starting rclone: %w", base::Errno(errno)));
  // Shared by the upload thread and the finish callback. The thread fills in started and run, and
  // finish reads them only after the join, which is why no lock is needed.
  struct upload {
    int readEnd;
    bool started = false;
    sys::Completed run;
    std::thread t;
  };
  // Shared ownership, because this function returns while the thread is still using the state.
  auto up = std::make_shared<upload>();
  up->readEnd = p[0];
  sys::Command cmd = rcloneCommand(c, {"rcat", "--retries", "3", c.Remote + "/" + file});
  cmd.input_fd = p[0];
  cmd.err = sys::Stream::Capture;
  cmd.err_sink = [](std::string_view s) { rcloneErr().Write(s); };
  up->t = std::thread([up, cmd]() mutable {
    // rclone holds the read end from its start: ours goes, so a write after
    // rclone ended fails at once instead of filling the pipe.
    cmd.started = [up](pid_t) {
      up->started = true;
      ::close(up->readEnd);
      up->readEnd = -1;
    };
    up->run = sys::Execute(cmd);
    // Still open only if rclone never started. Closing it makes the archive writer's next write
    // fail instead of blocking for good on a full pipe.
    if (up->readEnd >= 0) ::close(up->readEnd);
    up->readEnd = -1;
  });
  const int writeEnd = p[1];
  workerTarget t{.fd = writeEnd};
  t.finish = [c, up, writeEnd, file](base::Error archiveErr, const workerBackup& rec) -> base::Error {
    base::Error closeErr;
    // Closing the write end is what tells rclone its input is complete. It must come before the
    // join, or each side would wait for the other.
    if (::close(writeEnd) != 0) closeErr = base::Errno(errno);
    up->t.join();
    if (archiveErr) return archiveErr;
    if (closeErr) return closeErr;
    // Separates an rclone that could not be launched from one that ran and failed.
    if (!up->started) return base::Errorf("starting rclone: %w", up->run.err);
    if (up->run.err) return base::Errorf("uploading to %s: %w", c.DestName, up->run.err);
    workerLogf("uploaded %s to %s (%s)", file, c.DestName, textfmt::humanBytes(rec.Bytes));
    return workerWriteSidecar(c, rec);
  };
  return t;
}

base::Error workerWriteSidecar(const workerControl& c, const workerBackup& rec) {
  const std::string doc = sidecarText(rec);
  if (isLocal(c)) {
    const std::string path = c.LocalDir + "/" + rec.ID + ".json";
    ::unlink(path.c_str());  // replaced, never written through a planted link
    // With the old file just unlinked, O_EXCL turns anything that reappears at this path into an
    // error.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::PathError("open", path, errno);
    base::Error err = sys::WriteAll(fd, doc);
    if (::close(fd) != 0 && !err) err = base::PathError("close", path, errno);
    return err;
  }
  sys::Command cmd = rcloneCommand(c, {"rcat", c.Remote + "/" + rec.ID + ".json"});
  cmd.input = doc;
  cmd.err = sys::Stream::Capture;
  cmd.err_sink = [](std::string_view s) { rcloneErr().Write(s); };
  return sys::Execute(cmd).err;
}

base::Result<std::string> workerReadSidecar(const workerControl& c, const std::string& id) {
  if (isLocal(c)) {
    const std::string path = c.LocalDir + "/" + id + ".json";
    // O_NOFOLLOW refuses a link at this name, and O_NONBLOCK lets the open return at once if the
    // name is a FIFO instead of waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::PathError("open", path, errno));
    auto text = readAll(fd);
    ::close(fd);
    return text;
  }
  return workerRclone(c, {"cat", c.Remote + "/" + id + ".json"});
}

// ---- listing, deleting, pruning ---------------------------------------------------

namespace {

// A backup at the destination, and whether its sidecar was read.
struct listedBackup {
  workerBackup b;
  // Stays false when the sidecar is missing, unreadable or not valid JSON; b then holds only the
  // id and the size.
  bool recorded = false;
};

base::Result<std::vector<listedBackup>> listDestination(const workerControl& c) {
  // This map decides what is listed: a .json without its .tar never becomes an entry.
  std::map<std::string, int64_t> sizes;  // id to the archive's size
  std::map<std::string, bool> sidecars;
  auto take = [&](const std::string& name, int64_t size, bool sizeKnown) {
    // The length test turns away a file named just ".tar", which would give an empty id.
    if (name.ends_with(".tar") && name.size() > 4) {
      if (sizeKnown) sizes[name.substr(0, name.size() - 4)] = size;
    } else if (name.ends_with(".json") && name.size() > 5) {
      sidecars[name.substr(0, name.size() - 5)] = true;
    }
  };
  if (isLocal(c)) {
    DIR* d = ::opendir(c.LocalDir.c_str());
    if (!d) {
      // A directory that does not exist yet means no backups, not a failure; the first create
      // makes it.
      if (errno == ENOENT) return std::vector<listedBackup>{};
      return base::Fail(base::PathError("open", c.LocalDir, errno));
    }
    while (dirent* e = ::readdir(d)) {
      struct stat st{};
      const bool known = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0;
      take(e->d_name, st.st_size, known);
    }
    ::closedir(d);
  } else {
    auto out = workerRclone(c, {"lsjson", c.Remote});
    if (!out) {
      // The remote counterpart of a missing directory, recognised by rclone's message text. It
      // depends on workerRclone keeping that line in its error.
      if (out.error().Message().find("directory not found") != std::string::npos) return std::vector<listedBackup>{};
      return base::Fail(out.error());
    }
    auto doc = base::ParseJSON(*out);
    if (!doc) return base::Fail(base::Errorf("cannot read the destination listing: %w", doc.error()));
    if (doc->kind != base::Node::Kind::List)
      return base::Fail(base::Errorf("cannot read the destination listing: %s", "not a JSON array"));
    for (const base::Node& item : doc->items) {
      if (item.kind != base::Node::Kind::Map)
        return base::Fail(base::Errorf("cannot read the destination listing: %s", "an entry is not an object"));
      const base::Node* name = member(item, "Name");
      const base::Node* size = member(item, "Size");
      if (!name || name->kind != base::Node::Kind::String) continue;
      int64_t n = 0;
      // A missing or non-numeric size counts as 0, and the archive is still listed.
      if (size && size->kind == base::Node::Kind::Number) n = std::strtoll(size->text.c_str(), nullptr, 10);
      take(name->text, n, true);
    }
  }
  std::vector<listedBackup> list;
  for (const auto& [id, bytes] : sizes) {  // a std::map: ids in byte order
    listedBackup item{.b = {.ID = id, .Bytes = bytes}};
    // Costs one sidecar read per archive, which for a remote means one rclone run each. A sidecar
    // that fails to read or parse only leaves recorded false.
    if (sidecars.count(id)) {
      if (auto text = workerReadSidecar(c, id)) {
        workerBackup rec;
        if (base::UnmarshalJSON(*text, rec)) {
          item.b = rec;
          // The id and size come from the listing, not from the record, so a sidecar's content
          // cannot point a later removal at another backup's files.
          item.b.ID = id;
          item.b.Bytes = bytes;
          item.recorded = true;
        }
      }
    }
    list.push_back(std::move(item));
  }
  return list;
}

// When a backup was made: its record's time, else the time its id carries
// (<account>-YYYYMMDDTHHMMSSZ, as the node names backups).
std::optional<base::Time> madeAt(const workerBackup& b) {
  if (auto t = base::ParseRFC3339(b.CreatedAt)) return *t;
  // The last dash is taken because the account part may contain dashes itself.
  const size_t dash = b.ID.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string_view s = std::string_view(b.ID).substr(dash + 1);
  // For "my-site-20240131T020304Z" the stamp is "20240131T020304Z": 16 characters, T at index 8, Z
  // at index 15. It is rebuilt below as "2024-01-31T02:03:04Z".
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  auto t = base::ParseRFC3339(base::Sprintf("%s-%s-%sT%s:%s:%sZ", s.substr(0, 4), s.substr(4, 2), s.substr(6, 2),
                                            s.substr(9, 2), s.substr(11, 2), s.substr(13, 2)));
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

base::Result<std::vector<workerBackup>> workerList(const workerControl& c) {
  auto listed = listDestination(c);
  if (!listed) return base::Fail(listed.error());
  std::vector<workerBackup> list;
  list.reserve(listed->size());
  for (listedBackup& l : *listed) list.push_back(std::move(l.b));
  return list;
}

base::Error workerDelete(const workerControl& c, const std::string& id, std::vector<std::string>& removed) {
  // The archive goes first: if that fails, the sidecar stays and the backup is still listed with
  // its record. The names actually removed are added to removed even when a later step fails.
  for (const std::string& name : {id + ".tar", id + ".json"}) {
    const bool archive = name.ends_with(".tar");
    if (isLocal(c)) {
      const std::string path = c.LocalDir + "/" + name;
      if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) continue;
        return base::PathError("remove", path, errno);
      }
    } else if (auto r = workerRclone(c, {"deletefile", c.Remote + "/" + name}); !r) {
      if (archive) return r.error();
      // The archive is gone by now, and a leftover remote sidecar is not listed, so this failure
      // is passed over.
      continue;
    }
    removed.push_back(name);
  }
  return {};
}

base::Error workerPrune(const workerControl& c, int64_t keep, std::vector<std::string>& removed) {
  auto list = listDestination(c);
  if (!list) return list.error();
  // Only backups with their record count, oldest first by when they were
  // made (ids in byte order among equal times): a file merely named like a
  // backup neither outranks one nor is removed.
  std::vector<std::pair<base::Time, const workerBackup*>> made;
  // The pointers refer to elements of *list, which must not change while made is in use.
  for (const listedBackup& l : *list)
    if (auto at = l.recorded ? madeAt(l.b) : std::nullopt) made.emplace_back(*at, &l.b);
  std::stable_sort(made.begin(), made.end(), [](const auto& a, const auto& b) { return a.first.Before(b.first); });
  if (static_cast<int64_t>(made.size()) <= keep) return {};
  // With 5 dated backups and keep 3, drop is 2 and the two oldest go. The return above keeps this
  // unsigned subtraction from wrapping.
  const size_t drop = made.size() - static_cast<size_t>(keep);
  for (size_t i = 0; i < drop; ++i) {
    // Stops at the first failure; earlier removals stay recorded in removed.
    if (base::Error err = workerDelete(c, made[i].second->ID, removed)) return err;
    workerLogf("retention: removed %s", made[i].second->ID);
  }
  return {};
}

// ---- the modes --------------------------------------------------------------------

base::Error workerDoCreate(const workerControl& c, workerResult& result) {
  if (!c.Meta) return base::New("no metadata in the control document");
  if (base::Error err = checkID(c.ID)) return err;
  // The trees are walked twice. This pass supplies the totals for meta.json, which is the
  // archive's first member and so must be complete before any file is added.
  auto home = archive::countTree(c.Home, homeSkip);
  if (!home) return home.error();
  const std::string mailDir = c.Home + "/imap";
  archive::treeCount mail;
  bool withMail = false;
  if (!c.NoMail) {
    struct stat st{};
    // lstat does not follow links, so an imap that is a link to a directory counts as no mail.
    if (::lstat(mailDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto counted = archive::countTree(mailDir, nullptr, c.Home);
      if (!counted) return counted.error();
      mail = *counted;
      withMail = true;
    }
  }
  archive::AccountMeta meta = *c.Meta;
  meta.Contents.HomeFiles = home->Files;
  meta.Contents.HomeBytes = home->Bytes;
  meta.Contents.MailFiles = mail.Files;
  meta.Contents.MailBytes = mail.Bytes;

  // Zero or a negative value means no quota check is made.
  if (isLocal(c) && c.QuotaFreeBytes > 0) {
    // By the blocks the trees hold: a sparse file takes in the archive what
    // it takes on the disk.
    int64_t s = home->Weight + mail.Weight;
    for (const workerFile& f : c.Files) s += f.Size;
    // A tenth plus 1 MiB is added as headroom: for 104857600 bytes (100 MiB), need is 116391936
    // (111 MiB).
    const int64_t need = s + s / 10 + 1048576;
    if (c.QuotaFreeBytes < need)
      return base::Errorf(
          "a local backup needs about %s and only %s of the disk quota is free — remove an older backup (kelvctl "
          "userbackup remove --id <id>), lower --keep, or use a destination outside this account",
          textfmt::humanBytes(need), textfmt::humanBytes(c.QuotaFreeBytes));
  }

  // Once the target is open, finish has to run, so later failures are collected in archiveErr
  // instead of being returned directly.
  auto target = workerOpenTarget(c, c.ID + ".tar");
  if (!target) return target.error();
  progressTicker progress;
  sha256 digest;
  countingWriter counter;
  base::Error archiveErr;
  {
    // The enclosing block ends the builder's life before finish closes the descriptor it writes
    // to.
    auto tb = archive::tarBuilder::Open(target->fd);
    if (!tb) {
      archiveErr = tb.error();
    } else {
      archive::tarBuilder& t = **tb;
      // Size and checksum are taken from the bytes as they leave the builder, so the finished
      // archive need not be read again. The locals captured by reference outlive the builder.
      t.onOutput = [&](std::string_view piece) {
        digest.Write(piece);
        counter.Write(piece);
        progress.Tick();
      };
      archiveErr = [&]() -> base::Error {
        if (base::Error err = t.addBytes("meta.json", 0644, base::ToJSON(meta, {.indent = 2}) + "\n")) return err;
        for (const workerFile& f : c.Files) {
          // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
          if (base::Error err = t.addStream(f.Name, static_cast<mode_t>(f.Mode & 07777), 0, f.Size))
            return base::Errorf("reading %s from the node: %w", f.Name, err);
        }
        workerLogf("archiving %d home files (%s)", home->Files, textfmt::humanBytes(home->Bytes));
        auto h = t.addTree("home", c.Home, homeSkip);
        if (!h) return base::Errorf("archiving %s: %w", c.Home, h.error());
        // A live home can change between the two walks. As meta.json is already in the stream, the
        // difference is reported as a warning.
        if (h->Files != home->Files || h->Bytes != home->Bytes)
          result.Warnings.push_back(base::Sprintf(
              "the home directory changed while it was being archived: meta.json claims %d files (%s), the archive "
              "holds %d (%s)",
              home->Files, textfmt::humanBytes(home->Bytes), h->Files, textfmt::humanBytes(h->Bytes)));
        for (std::string& note : h->partialNotes(c.Home)) result.Warnings.push_back(std::move(note));
        if (withMail) {
          workerLogf("archiving %d mail files (%s)", mail.Files, textfmt::humanBytes(mail.Bytes));
          auto m = t.addTree("mail", mailDir, nullptr, c.Home);
          if (!m) return base::Errorf("archiving %s: %w", mailDir, m.error());
          for (std::string& note : m->partialNotes(mailDir)) result.Warnings.push_back(std::move(note));
        }
        return t.Close();
      }();
    }
  }
  workerBackup rec{.ID = c.ID,
                   .CreatedAt = meta.CreatedAt,
                   .Bytes = counter.n,
                   .SHA256 = digest.Hex(),
                   .Contents = meta.Contents,
                   .Producer = meta.Producer,
                   .SourceNode = meta.SourceNode};
  // Retention runs only after the archive and its sidecar are in place, so a failed create never
  // costs an older backup.
  if (base::Error err = target->finish(archiveErr, rec)) return err;
  result.Backup = rec;
  // The new backup counts towards Keep: with Keep 3 and three older dated ones, four are counted
  // and the oldest goes. A failed prune is only a warning, because the backup itself is complete.
  if (c.Keep > 0) {
    std::vector<std::string> removed;
    if (base::Error err = workerPrune(c, c.Keep, removed))
      result.Warnings.push_back("retention not applied: " + err.Message());
    else
      result.Removed = std::move(removed);
  }
  return {};
}

base::Error workerDoList(const workerControl& c, workerResult& result) {
  auto list = workerList(c);
  if (!list) return list.error();
  result.Backups = std::move(*list);
  return {};
}

base::Error workerDoRemove(const workerControl& c, workerResult& result) {
  if (base::Error err = checkID(c.ID)) return err;
  std::vector<std::string> removed;
  base::Error err = workerDelete(c, c.ID, removed);
  // Set before the error is checked, so a removal that failed halfway still reports what is gone.
  result.Removed = removed;
  if (err) return err;
  if (removed.empty()) return base::Errorf("no backup %q at destination %s", c.ID, c.DestName);
  return {};
}

base::Error workerDoFetch(const workerControl& c, workerResult& result) {
  if (base::Error err = checkID(c.ID)) return err;
  // A fetch goes ahead without a sidecar; the caller only loses the recorded checksum.
  if (auto text = workerReadSidecar(c, c.ID); !text) {
    result.Warnings.push_back("this backup has no sidecar, so its checksum cannot be verified");
  } else {
    workerBackup rec;
    if (base::UnmarshalJSON(*text, rec)) {
      rec.ID = c.ID;
      result.Backup = rec;
    }
  }
  if (isLocal(c)) {
    const std::string path = c.LocalDir + "/" + c.ID + ".tar";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return base::PathError("open", path, errno);
    std::unique_ptr<char[]> buf(new char[kCopyBuf]);
    // -1 means no limit and the loop runs to end of file; a positive value counts down to 0. With
    // HeadBytes 1500000 and full reads, it takes 1048576 bytes and then 451424.
    int64_t left = c.HeadBytes > 0 ? c.HeadBytes : -1;
    base::Error err;
    while (left != 0) {
      const size_t want = left > 0 ? static_cast<size_t>(std::min<int64_t>(left, kCopyBuf)) : kCopyBuf;
      const ssize_t n = ::read(fd, buf.get(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::PathError("read", path, errno);
        break;
      }
      if (n == 0) break;
      if ((err = sys::WriteAll(1, std::string_view(buf.get(), static_cast<size_t>(n))))) break;
      if (left > 0) left -= n;
    }
    ::close(fd);
    return err;
  }
  std::vector<std::string> args{"cat"};
  if (c.HeadBytes > 0) {
    args.push_back("--count");
    args.push_back(std::to_string(c.HeadBytes));
  }
  args.push_back(c.Remote + "/" + c.ID + ".tar");
  sys::Command cmd = rcloneCommand(c, args);
  // rclone writes the archive straight to the worker's own descriptor 1. Part of it may have gone
  // out before a failure, so the result decides whether the fetch succeeded.
  cmd.out = sys::Stream::Inherit;
  cmd.err = sys::Stream::Capture;
  cmd.err_sink = [](std::string_view s) { rcloneErr().Write(s); };
  if (base::Error err = sys::Execute(cmd).err) return base::Errorf("downloading %s from %s: %w", c.ID, c.DestName, err);
  return {};
}

base::Error runWorkerMode(const workerControl& c, workerResult& result) {
  if (c.Mode == "create") return workerDoCreate(c, result);
  if (c.Mode == "list") return workerDoList(c, result);
  if (c.Mode == "remove") return workerDoRemove(c, result);
  if (c.Mode == "fetch") return workerDoFetch(c, result);
  return base::Errorf("unknown worker mode %q", c.Mode);
}

// ---- the entry --------------------------------------------------------------------

base::Error RunUserBackupWorker() {
  // Must come before anything opens a file, since a new descriptor could take number 3 or 4 and
  // make this test pass.
  if (::fcntl(3, F_GETFD) < 0 || ::fcntl(4, F_GETFD) < 0)
    return base::New("userbackup-worker is started by kelvctl, not by hand");
  // Descriptors 3 and 4 must not reach rclone.
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  ::fcntl(4, F_SETFD, FD_CLOEXEC);
  (void)::setpriority(PRIO_PROCESS, 0, 10);
  ::signal(SIGPIPE, SIG_IGN);  // a destination that went away fails a write, it does not end the worker
  workerControl c;
  auto text = readAll(3);
  if (!text) return base::Errorf("reading the control document: %w", text.error());
  if (auto r = base::UnmarshalJSON(*text, c); !r) return base::Errorf("reading the control document: %w", r.error());
  ::close(3);
  // The server keys rclone may accept, in a file of the worker's own for
  // the length of the run.
  std::string knownHosts;
  if (!c.KnownHosts.empty()) {
    char tmpl[] = "/tmp/kelvra-known-hosts-XXXXXX";
    const int fd = ::mkostemp(tmpl, O_CLOEXEC);
    if (fd < 0) return base::Errorf("writing the known hosts: %w", base::Errno(errno));
    // mkostemp has replaced the X characters in tmpl by now, so this is the real name, kept for
    // the removal at the end.
    knownHosts = tmpl;
    base::Error w = sys::WriteAll(fd, c.KnownHosts);
    ::close(fd);
    if (w) {
      ::unlink(tmpl);
      return base::Errorf("writing the known hosts: %w", w);
    }
    // rclone reads RCLONE_CONFIG_<REMOTE>_<OPTION> variables as settings of that remote. This has
    // to be added before the mode runs, since each rclone command takes its environment from c.
    c.RcloneEnv.push_back("RCLONE_CONFIG_KELVRADEST_KNOWN_HOSTS_FILE=" + knownHosts);
  }
  workerResult result;
  // A failed mode does not return here: the known hosts file must still be removed and the result,
  // with the warnings and removals gathered so far, still written.
  base::Error err = runWorkerMode(c, result);
  if (!knownHosts.empty()) ::unlink(knownHosts.c_str());
  if (err) result.Error = err.Message();
  base::Error wrote = sys::WriteAll(4, base::ToJSON(result) + "\n");
  if (::close(4) != 0 && !wrote) wrote = base::Errno(errno);
  // The job's own error takes precedence over a failure to deliver the result.
  if (err) return err;
  return wrote;
}

}  // namespace kelvra::userbackup
