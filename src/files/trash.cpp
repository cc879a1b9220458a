/*
 * Moves what an account throws away into a directory of its own home, records where it came from,
 * and lists, restores or finally removes it. The methods of fileWorker run in the worker process
 * and reach the wastebasket through homeFd; the handlers further down run on the root side, fill
 * in a request, have a worker serve it and turn its answer into a result. The names found on disk
 * decide what exists: a note only adds detail, and an entry without a usable one is still listed.
 * An entry is therefore moved or removed first, and its note follows.
 */
#include "files/trash.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <re2/re2.h>

#include "account/tree.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "files/fileworker.hpp"
#include "files/home.hpp"
#include "files/ops.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/account.hpp"
#include "sys/run.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::files {

namespace {

// With these flags a path may not leave the directory it starts from and no element of it may be a
// symbolic link, so a ".trash" that is itself a link is refused instead of followed.
constexpr uint64_t kStrict = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
// Candidate numbers run from 0 to 99, so the same name can be thrown away 100 times within one
// second before the search gives up.
constexpr int kTrashCandidates = 100;

base::Time systemClock() { return base::Time::Now().UTC(); }
// The clock is process-wide. Both the stamp of a new entry and the cutoff of a purge come from it,
// so a test that fixes it controls both.
base::Time (*clockFn)() = systemClock;

// With 30 days, something deleted on 9 March at 14:05 UTC expires on 8 April at 14:05. The value
// is only shown with the item; trashPurge works out its own cutoff from the days it was asked for.
base::Time expiry(base::Time deleted) {
  return deleted.Add(base::Duration(int64_t{trashRetentionDays} * 24 * base::Duration::Hour));
}

// Adds up the sizes the items already carry, so the directory is not read again. For a directory
// that size is the measured total of its contents.
FileTrashSummary summaryOf(const std::vector<FileTrashItem>& items) {
  FileTrashSummary s{.Items = static_cast<int>(items.size()), .RetentionDays = trashRetentionDays};
  for (const FileTrashItem& i : items) s.Bytes += i.Size;
  return s;
}

// The path is relative to the wastebasket: entry "x" has its note at ".kelvra-meta/x.json". The id
// goes into the path as it is, so it must be a single path element.
std::string noteName(std::string_view id) { return std::string(kTrashMetaDir) + "/" + std::string(id) + ".json"; }

// ".trash" of the home, opened for reading, never through a link; -1 with
// errno when it cannot be.
Fd openTrash(int homeFd) { return Fd(openBeneath(homeFd, std::string(kTrashDir), O_RDONLY | O_DIRECTORY, kStrict)); }

// One entry, read from its stat and, when usable, its note.
base::Result<FileTrashItem> itemAt(int trashFd, const std::string& trashAbs, const std::string& id) {
  // The id may come straight from a request, so it is checked before it becomes part of any path.
  if (!validTrashID(id)) return base::Fail(base::Errorf("%q is not a name in the wastebasket", id));
  struct stat st {};
  // An entry can be a symbolic link that was thrown away; the stat describes the link and not what
  // it points to.
  if (::fstatat(trashFd, id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Fail(base::PathError("lstat", trashAbs + "/" + id, errno));
  // These values hold when there is no usable note. The modification time is the weakest source
  // for the deletion time, because a rename leaves it as it was; a note or the stamp in the id
  // replaces it below.
  FileTrashItem item{.ID = id,
                     .Name = id,
                     .Dir = S_ISDIR(st.st_mode),
                     .Size = st.st_size,
                     .Mode = modeText(st.st_mode),
                     .DeletedAt = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  trashMeta note;
  bool usable = false;
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO lies where the note should be;
  // the check for a regular file then turns it down.
  if (Fd fd{openBeneath(trashFd, noteName(id), O_RDONLY | O_NONBLOCK, kStrict)}) {
    struct stat ns {};
    // The size is limited to below 1 MiB before the buffer is allocated from it.
    if (::fstat(fd.get(), &ns) == 0 && S_ISREG(ns.st_mode) && ns.st_size < (1 << 20)) {
      std::string text(static_cast<size_t>(ns.st_size), '\0');
      ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
      if (n >= 0) {
        // A read may return fewer bytes than the stat promised. The text is cut to what arrived,
        // and a note that is incomplete then fails to parse and counts as unusable.
        text.resize(static_cast<size_t>(n));
        usable = base::UnmarshalJSON(text, note) && !note.Name.empty();
      }
    }
  }
  // The note wins over the stat. For a directory st_size describes only the directory itself,
  // while the note holds the total measured at the time of the move.
  if (usable) {
    item.Name = note.Name;
    item.From = note.From;
    item.Dir = note.Dir;
    item.Size = note.Size;
    item.Entries = note.Entries;
    item.Mode = note.Mode;
    // A note without a time leaves the modification time in place.
    if (!note.DeletedAt.IsZero()) item.DeletedAt = note.DeletedAt.UTC();
  } else {
    // Without a note the origin is unknown, so the entry is offered for restoring at the top of
    // the home: "20260309T140502-2-a.txt" would go back to "a.txt".
    item.Orphan = true;
    item.Name = item.From = orphanName(id);
    // A directory has to be walked to learn its size; for a plain file the stat already gave it.
    if (item.Dir) {
      Measure m = measureUnder(trashAbs + "/" + id);
      item.Size = m.Bytes;
      item.Entries = m.Files;
    }
    if (auto at = parseTrashStamp(id)) item.DeletedAt = *at;
  }
  // This must come after the last change to DeletedAt, or the two times would not belong together.
  item.ExpiresAt = expiry(item.DeletedAt);
  return item;
}

}  // namespace

// Callers join an id to the wastebasket's path or pass it to renameat2 and unlinkat, so it has to
// name exactly one element directly below the directory.
bool validTrashID(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// The layout is written with the reference time 2006-01-02 15:04:05. The result is 15 bytes long,
// which parseTrashStamp relies on, and it resolves only whole seconds, which is why candidates
// carry a counter.
std::string trashStamp(base::Time t) { return t.UTC().Format("20060102T150405"); }

// For "a.txt", number 0 gives "20260309T140502-a.txt" and number 2 gives
// "20260309T140502-2-a.txt". orphanName undoes this form, so the two must change together.
std::string trashIDCandidate(std::string_view stamp, std::string_view name, int n) {
  if (n == 0) return base::Sprintf("%s-%s", stamp, name);
  return base::Sprintf("%s-%d-%s", stamp, static_cast<int64_t>(n), name);
}

base::Result<int> freeTrashID(int trashFd, std::string_view stamp, std::string_view name, int from) {
  for (int n = from; n < kTrashCandidates; n++) {
    struct stat st {};
    // Only ENOENT proves that a name is free; a stat that fails for another reason counts as
    // taken. A dangling link also occupies its name, because links are not followed.
    if (::fstatat(trashFd, trashIDCandidate(stamp, name, n).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      return n;
  }
  return base::Fail(base::Errorf("no free name in the wastebasket for %q", name));
}

// Turns "20260309T140502-a.txt" into 2026-03-09T14:05:02Z. An id shorter than 15 bytes yields a
// shorter piece and fails the length check before s[8] is read.
std::optional<base::Time> parseTrashStamp(std::string_view id) {
  std::string_view s = id.substr(0, 15);
  if (s.size() != 15 || s[8] != 'T') return std::nullopt;
  for (size_t i = 0; i < s.size(); i++)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return std::nullopt;
  // The digits alone would allow a month 13, so the pieces are put into RFC 3339 form and the
  // parser decides whether they make a date.
  auto t = base::ParseRFC3339(base::Sprintf("%s-%s-%sT%s:%s:%sZ", s.substr(0, 4), s.substr(4, 2), s.substr(6, 2),
                                            s.substr(9, 2), s.substr(11, 2), s.substr(13, 2)));
  if (!t) return std::nullopt;
  return t->UTC();
}

std::string orphanName(std::string_view id) {
  // The pattern is static, so it is compiled once and not for each entry. It is anchored at the
  // start, and an id without a stamp comes back unchanged.
  static const re2::RE2 stamp("^[0-9]{8}T[0-9]{6}(-[0-9]+)?-");
  std::string name(id);
  re2::RE2::Replace(&name, stamp, "");
  // An id that is only a stamp, such as "20260309T140502-", would leave an empty name, which could
  // be neither shown nor restored to.
  return name.empty() ? std::string(id) : name;
}

base::Time trashNow() { return clockFn(); }
// A null pointer puts the system clock back.
void setTrashClockForTesting(base::Time (*clock)()) { clockFn = clock ? clock : systemClock; }

// ---- the worker side ------------------------------------------------------------------

bool fileWorker::inTrash(std::string_view abs) const {
  // The byte after the prefix has to be a slash, so ".trash-old" in the home does not count as
  // being in the wastebasket.
  const std::string trash = home + "/" + std::string(kTrashDir);
  return abs == trash || (abs.starts_with(trash) && abs.size() > trash.size() && abs[trash.size()] == '/');
}

// This method hides the struct of the same name inside fileWorker, so moveToTrash has to write
// files::trashMeta for the record.
std::string fileWorker::trashMeta() const { return home + "/" + std::string(kTrashDir) + "/" + std::string(kTrashMetaDir); }

// Renames the entry of an already opened parent directory into the wastebasket under a fresh id,
// then writes its note. No contents are copied, so the size of a tree matters only for measuring
// it.
fileResponse fileWorker::moveToTrash(const Place& p, const struct stat& st) {
  const std::string shownTrash(kTrashDir);
  // Creates the wastebasket and its directory of notes where they are missing. The mode is also
  // set again on both below, which covers directories that already existed with another one; a
  // failure to do so is ignored.
  auto made = makeDirs(shownTrash + "/" + std::string(kTrashMetaDir), shownTrash, 0700);
  if (!made) return failure(made.error());
  Fd trash = openTrash(homeFd.get());
  if (!trash) return failure(fsErrno(errno, shownTrash));
  (void)::fchmod(trash.get(), 0700);
  // O_PATH is enough for a handle that only serves as the base of the openat below. fchmod does
  // not work on such a handle, so the mode of this directory is set by name through its parent.
  Fd metaFd(openBeneath(trash.get(), std::string(kTrashMetaDir), O_PATH | O_DIRECTORY, kStrict));
  if (!metaFd) return failure(fsErrno(errno, shownTrash));
  (void)::fchmodat(trash.get(), std::string(kTrashMetaDir).c_str(), 0700, 0);

  // One reading of the clock serves both the note and the stamp, so the two cannot differ by a
  // second.
  const base::Time now = trashNow().UTC();
  files::trashMeta rec{.Name = p.name,
                 .From = rel(p.abs),
                 .Dir = S_ISDIR(st.st_mode),
                 .Size = st.st_size,
                 .Mode = modeText(st.st_mode),
                 .DeletedAt = now};
  // The tree is measured before the move, since p.abs no longer leads to it afterwards.
  if (rec.Dir) {
    Measure m = measureUnder(p.abs);
    rec.Size = m.Bytes;
    rec.Entries = m.Files;
  }
  const std::string stamp = trashStamp(now);
  // The search and the move are two steps: a move that finds its candidate
  // taken meanwhile never replaces it, it takes the next one.
  for (int from = 0;;) {
    auto n = freeTrashID(trash.get(), stamp, p.name, from);
    if (!n) return failure(fsError(n.error(), shownTrash));
    rec.ID = trashIDCandidate(stamp, p.name, *n);
    // RENAME_NOREPLACE makes the check for a free name and the move one step in the kernel. The
    // source is given by the parent's handle and a name, so its path is not resolved again.
    if (::renameat2(p.dir.get(), p.name.c_str(), trash.get(), rec.ID.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == EEXIST) {
      // If candidate 3 looked free but was taken before the move, the next search begins at 4. The
      // number only grows, so the loop ends at the latest when freeTrashID runs out of candidates.
      from = *n + 1;
      continue;
    }
    // A rename cannot cross filesystems, for example when a directory in the home is a mount of
    // its own. Nothing is copied instead, and the entry stays where it was.
    if (errno == EXDEV)
      return failure(opreg::Fail("trash_unavailable", "path",
                          base::Sprintf("%s is on a different filesystem from your wastebasket; delete it permanently "
                                        "instead",
                                        rec.From)));
    return failure(fsErrno(errno, rec.From));
  }
  // The note can only be written now, because the id was not settled until the rename succeeded.
  const std::string json = base::MarshalJSON(base::RefOf(rec));
  // O_TRUNC replaces a note left behind under the same id, and O_NOFOLLOW refuses a link in its
  // place.
  Fd out(::openat(metaFd.get(), (rec.ID + ".json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  base::Error written = out ? sys::WriteAll(out.get(), json) : base::Errno(errno);
  // The file is closed here by hand because some write errors, such as an exceeded quota on a
  // network filesystem, are reported only by the close.
  if (!written && out.reset() != 0) written = base::Errno(errno);
  // The entry has already moved, so a missing note does not fail the operation. The entry will be
  // listed as an orphan.
  if (written) note(base::Sprintf("the wastebasket note for %s could not be written: %v", p.name, written));

  fileResponse r;
  r.Path = rec.From;
  // A directory with 12 files answers 12; a plain file or an empty directory answers 1.
  r.Count = rec.Entries ? rec.Entries : 1;
  r.TrashID = rec.ID;
  r.Size = rec.Size;
  r.Mode = rec.Mode;
  return r;
}

base::Result<std::vector<FileTrashItem>> fileWorker::trashItems() const {
  std::vector<FileTrashItem> items;
  Fd trash = openTrash(homeFd.get());
  const std::string trashAbs = home + "/" + std::string(kTrashDir);
  if (!trash) {
    // The wastebasket is created by the first move into it, so its absence means that it is empty.
    if (errno == ENOENT) return items;
    return base::Fail(base::PathError("open", trashAbs, errno));
  }
  auto names = readDirNames(trash.get(), SIZE_MAX);
  if (!names) return base::Fail(names.error());
  // Directory order is arbitrary. Sorting by name first and then stably by time, newest first,
  // gives entries of the same moment a fixed order.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (name == kTrashMetaDir) continue;
    auto item = itemAt(trash.get(), trashAbs, name);
    // One entry that cannot be read, perhaps because it vanished since the names were taken, must
    // not hide the others.
    if (!item) {
      note(base::Sprintf("skipped %s in the wastebasket: %v", name, item.error()));
      continue;
    }
    items.push_back(std::move(*item));
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const FileTrashItem& a, const FileTrashItem& b) { return a.DeletedAt.After(b.DeletedAt); });
  return items;
}

base::Result<FileTrashItem> fileWorker::trashItemOf(const std::string& id) const {
  const std::string trashAbs = home + "/" + std::string(kTrashDir);
  Fd trash = openTrash(homeFd.get());
  if (!trash) return base::Fail(base::PathError("open", trashAbs, errno));
  return itemAt(trash.get(), trashAbs, id);
}

// The summary is an extra on answers whose work is already done, so a wastebasket that cannot be
// read leaves it out instead of turning success into failure.
std::optional<FileTrashSummary> fileWorker::trashSummary() const {
  auto items = trashItems();
  if (!items) return std::nullopt;
  return summaryOf(*items);
}

fileResponse fileWorker::trashList() {
  auto items = trashItems();
  if (!items) return failure(fsError(items.error(), kTrashDir));
  fileResponse r;
  r.Path = std::string(kTrashDir);
  // The summary has to be taken before the items are moved into the answer.
  r.Trash = summaryOf(*items);
  r.TrashItems = std::move(*items);
  return r;
}

// Looks up the entry, settles where it goes, creates missing parent directories and moves it there
// without replacing anything. The note is removed only after the move, so a failed restore keeps
// it.
fileResponse fileWorker::trashRestore() {
  const std::string id(textfmt::TrimSpace(req.ID));
  if (!validTrashID(id))
    return failure(opreg::Fail("invalid_parameter", "id",
        base::Sprintf("%q is not something in your wastebasket", req.ID)));
  auto item = trashItemOf(id);
  if (!item) return failure(opreg::Fail("not_found", "id", base::Sprintf("%s is not in your wastebasket", id)));
  // A blank target means the place of origin. That path comes from the note or from the id, and it
  // passes through the same resolveInHome check as one the caller names.
  const std::string shown = textfmt::TrimSpace(req.To).empty() ? item->From : req.To;
  auto abs = resolveInHome(home, shown, false);
  if (!abs) return failure(abs.error());
  if (*abs == home) return failure(opreg::Fail("invalid_path", "to", "name where it should go back to"));
  if (inTrash(*abs))
    return failure(opreg::Fail("invalid_path", "to", "something is put back out of the wastebasket, not into it"));
  auto exists = [&] {
    return failure(opreg::Fail("already_exists", "to",
                        base::Sprintf("%s exists again; rename it first, or put this back somewhere else", shown)));
  };
  struct stat st {};
  // This answers the usual conflict before any directory is made. The name can still be taken
  // afterwards, so the rename refuses to replace as well and gives the same answer.
  if (::fstatat(AT_FDCWD, abs->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return exists();
  const std::string target = rel(*abs);
  size_t slash = target.rfind('/');
  // The directory it came from may be gone by now. For "docs/2026/a.txt" this makes sure of
  // "docs/2026", and "a.txt" becomes the name in it.
  auto parent = makeDirs(slash == std::string::npos ? "" : target.substr(0, slash), shown);
  if (!parent) return failure(parent.error());
  Fd trash = openTrash(homeFd.get());
  if (!trash) return failure(fsErrno(errno, shown));
  const std::string last = slash == std::string::npos ? target : target.substr(slash + 1);
  if (::renameat2(trash.get(), id.c_str(), parent->get(), last.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return exists();
    return failure(fsErrno(errno, shown));
  }
  (void)::unlinkat(trash.get(), noteName(id).c_str(), 0);
  fileResponse r;
  r.Path = target;
  r.TrashID = id;
  r.Count = item->Entries ? item->Entries : 1;
  r.Size = item->Size;
  r.Mode = item->Mode;
  // Taken after the move, so the restored entry is no longer counted.
  r.Trash = trashSummary();
  return r;
}

fileResponse fileWorker::trashEmpty() {
  const std::string id(textfmt::TrimSpace(req.ID));
  const std::string trashRel(kTrashDir);
  fileResponse r;
  r.Path = trashRel;
  // The tree goes first and the note second. If the removal fails, the entry keeps its note and is
  // still listed with its name and origin.
  auto drop = [&](const std::string& entry) -> base::Error {
    if (base::Error err = account::removeTreeBeneath(home, trashRel + "/" + entry)) return err;
    if (Fd trash = openTrash(homeFd.get())) (void)::unlinkat(trash.get(), noteName(entry).c_str(), 0);
    return {};
  };
  if (!id.empty()) {
    if (!validTrashID(id))
      return failure(opreg::Fail("invalid_parameter", "id",
          base::Sprintf("%q is not something in your wastebasket", req.ID)));
    // Looking first lets an unknown id be answered with not_found.
    Fd trash = openTrash(homeFd.get());
    struct stat st {};
    if (!trash || ::fstatat(trash.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return failure(opreg::Fail("not_found", "id", base::Sprintf("%s is not in your wastebasket", id)));
    // For a single entry a failed removal is the answer. When everything is emptied it becomes a
    // note, and the remaining entries are still tried.
    if (base::Error err = drop(id)) return failure(fsError(err, trashRel + "/" + id));
    r.Count = 1;
  } else {
    auto items = trashItems();
    if (!items) return failure(fsError(items.error(), trashRel));
    for (const FileTrashItem& item : *items) {
      if (base::Error err = drop(item.ID)) {
        note(base::Sprintf("skipped %s: %v", item.Name, err));
        continue;
      }
      // Counts entries, not the files inside them as a restore does.
      r.Count++;
    }
  }
  r.Trash = trashSummary();
  return r;
}

fileResponse fileWorker::trashPurge() {
  // Zero or negative days fall back to 30. Run on 8 April at 14:05, that puts the cutoff at 9
  // March at 14:05.
  const int64_t days = req.Days > 0 ? req.Days : trashRetentionDays;
  // Days past what a time can count back to keep everything.
  const base::Time cutoff = days > 100000 ? base::Time{}
                                          : trashNow().UTC().Add(base::Duration(-days * 24 * base::Duration::Hour));
  const std::string trashRel(kTrashDir);
  fileResponse r;
  r.Path = trashRel;
  auto items = trashItems();
  if (!items) return failure(fsError(items.error(), trashRel));
  for (const FileTrashItem& item : *items) {
    // The comparison is strict, so an entry deleted exactly at the cutoff stays.
    if (!item.DeletedAt.Before(cutoff)) continue;
    if (base::Error err = account::removeTreeBeneath(home, trashRel + "/" + item.ID)) {
      note(base::Sprintf("skipped %s: %v", item.Name, err));
      continue;
    }
    if (Fd trash = openTrash(homeFd.get())) (void)::unlinkat(trash.get(), noteName(item.ID).c_str(), 0);
    r.Count++;
    // The size is the one recorded with the item, not a measurement of what the removal freed.
    r.Size += item.Size;
  }
  r.Trash = trashSummary();
  return r;
}

// ---- the root side --------------------------------------------------------------------

std::string FileTrashList::Text() const {
  if (Items.empty()) return base::Sprintf("%s: the wastebasket is empty", Account);
  std::string out = base::Sprintf("%s: %d in the wastebasket (%s), kept %d days", Account,
                                  static_cast<int64_t>(Summary.Items), textfmt::humanBytes(Summary.Bytes),
                                  static_cast<int64_t>(Summary.RetentionDays));
  // The id is printed in full, since restoring or deleting a single entry requires it.
  for (const FileTrashItem& i : Items)
    out += base::Sprintf("\n%s%s %10s  %s  %s  (was %s)", i.Dir ? "d" : "-", i.Mode, textfmt::humanBytes(i.Size),
                         i.DeletedAt.Format("2006-01-02 15:04"), i.ID, i.From);
  return out;
}

base::Result<FileTrashList> filesTrashList(opreg::Ctx& ctx, const FilesTrashListParams& p) {
  auto r = runFilesMode(ctx, p.Account, "trash-list", "", nullptr);
  if (!r) return base::Fail(r.error());
  // These are references into r, so r has to outlive their use.
  auto& [account, resp] = *r;
  return FileTrashList{.Account = account.Username,
                       .Caged = resp.Caged,
                       .Summary = resp.Trash.value_or(FileTrashSummary{.RetentionDays = trashRetentionDays}),
                       .Items = std::move(resp.TrashItems),
                       .Quota = accountQuotaUsage(account)};
}

base::Result<FileTrashResult> filesTrashRestore(opreg::Ctx& ctx, const FilesTrashRestoreParams& p) {
  // A blank id is refused here, before a worker is started for it.
  if (textfmt::TrimSpace(p.ID).empty())
    return base::Fail(opreg::Fail("parameter_required", "id", "name what should come back out of the wastebasket"));
  auto r = runFilesMode(ctx, p.Account, "trash-restore", "", [&](fileRequest& q) {
    q.ID = p.ID;
    q.To = p.To;
  });
  if (!r) return base::Fail(r.error());
  auto& [account, resp] = *r;
  // Logs the path the worker reported, which also covers the case where the caller named no
  // target.
  ctx.Logf("%s: %s restored to %s", account.Username, p.ID, resp.Path);
  return FileTrashResult{.Account = account.Username,
                         .Path = resp.Path,
                         .ID = p.ID,
                         .Count = resp.Count,
                         .Bytes = resp.Size,
                         .Trash = resp.Trash,
                         .Message = resp.Path + " is back"};
}

base::Result<FileTrashResult> filesTrashEmpty(opreg::Ctx& ctx, const FilesTrashEmptyParams& p) {
  auto r = runFilesMode(ctx, p.Account, "trash-empty", "", [&](fileRequest& q) { q.ID = p.ID; });
  if (!r) return base::Fail(r.error());
  auto& [account, resp] = *r;
  // The worker trims the id in the same way before choosing between one entry and all of them, so
  // the message matches what was done.
  const std::string message = textfmt::TrimSpace(p.ID).empty()
                                  ? base::Sprintf("%d removed from the wastebasket for good",
                                                  static_cast<int64_t>(resp.Count))
                                  : p.ID + " is gone for good";
  ctx.Logf("%s: %s", account.Username, message);
  return FileTrashResult{
      .Account = account.Username, .ID = p.ID, .Count = resp.Count, .Trash = resp.Trash, .Message = message};
}

// Runs one worker per account, one after the other. An account that cannot be served gives a
// warning and the run goes on, so the result holds the totals of those that succeeded.
base::Result<FileTrashResult> filesTrashPurge(opreg::Ctx& ctx, const FilesTrashPurgeParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  std::vector<std::string> accounts;
  if (!textfmt::TrimSpace(p.Account).empty()) {
    accounts.push_back(p.Account);
  } else {
    // Without a named account the suspended ones are left out. A suspended account that is named
    // gets as far as filesRequestFor, which refuses it, and ends as a warning.
    auto all = state::ListAccounts();
    if (!all) return base::Fail(all.error());
    for (const state::Account& a : *all)
      if (a.State != "suspended") accounts.push_back(a.Username);
  }
  const int64_t days = p.Days < 1 ? trashRetentionDays : p.Days;
  int count = 0;
  int64_t bytes = 0;
  for (const std::string& name : accounts) {
    auto t = filesRequestFor(ctx, name, "trash-purge", "", false);
    if (!t) {
      ctx.Warnf("%s: skipped: %v", name, t.error());
      continue;
    }
    // The request carries an int. Without the limit, 4294967297 days would narrow to 1 and remove
    // almost everything; limited to 1073741824 it stays above the 100000 days from which
    // trashPurge keeps everything.
    t->request.Days = static_cast<int>(std::min<int64_t>(days, 1 << 30));
    auto resp = runFileWorker(&ctx, t->account, t->request, nullptr);
    if (!resp) {
      ctx.Warnf("%s: skipped: %v", name, resp.error());
      continue;
    }
    if (resp->Count > 0)
      ctx.Logf("%s: %d removed from the wastebasket (%s)", name, static_cast<int64_t>(resp->Count),
               textfmt::humanBytes(resp->Size));
    count += resp->Count;
    bytes += resp->Size;
  }
  return FileTrashResult{.Account = p.Account,
                         .Count = count,
                         .Bytes = bytes,
                         .Message = base::Sprintf("%d entries older than %d days removed (%s freed) across %d accounts",
                                                  static_cast<int64_t>(count), days, textfmt::humanBytes(bytes),
                                                  accounts.size())};
}

void registerFilesTrash() {
  opreg::Register<FilesTrashListParams, FileTrashList>(
      {.Name = "files.trash.list", .Summary = "List what is in a hosting account's wastebasket", .Method = "GET",
       .Path = "/v1/files/{account}/trash", .CLI = "files trash list", .Roles = {"user"}},
      filesTrashList);
  opreg::Register<FilesTrashRestoreParams, FileTrashResult>(
      {.Name = "files.trash.restore", .Summary = "Put something back out of the wastebasket", .Method = "POST",
       .Path = "/v1/files/{account}/trash/restore", .CLI = "files trash restore", .Mutates = true,
       .Roles = {"user"}, .Unlocked = true},
      filesTrashRestore);
  opreg::Register<FilesTrashEmptyParams, FileTrashResult>(
      {.Name = "files.trash.empty",
       .Summary = "Delete one entry — or everything — in the wastebasket for good", .Method = "POST",
       .Path = "/v1/files/{account}/trash/empty", .CLI = "files trash empty", .Mutates = true, .Roles = {"user"},
       .Unlocked = true, .Destructive = true},
      filesTrashEmpty);
  // Unlike the other wastebasket operations this one lists no user role, and its path has no
  // account: by default it covers the whole node.
  opreg::Register<FilesTrashPurgeParams, FileTrashResult>(
      {.Name = "files.trash.purge",
       .Summary = "Delete everything thrown away longer ago than the retention window", .Method = "POST",
       .Path = "/v1/files/trash/purge", .CLI = "files trash purge", .Mutates = true, .Unlocked = true,
       .Destructive = true, .AIHidden = true},
      filesTrashPurge);
  opreg::Register<FilesPermsRepairParams, FilePermsResult>(
      {.Name = "files.perms.repair",
       .Summary = "Restore the default permissions (755 on directories, 644 on files)", .Method = "POST",
       .Path = "/v1/files/{account}/perms/repair", .CLI = "files fixperms", .Mutates = true, .Roles = {"user"},
       .Unlocked = true},
      filesPermsRepair);
}

}  // namespace kelvra::files
