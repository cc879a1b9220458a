/*
 * Shared helpers behind the file operations: they turn system errors into failures with a stable
 * code and a readable sentence, and describe files by size, mode, type and owner. An errno goes
 * through one table to become a failure; when that failure is quota_exceeded, a second pass asks
 * the quota tools for the account's figures and rewrites the sentence around them. That second
 * pass relies on the wording of the table's quota row. The owner lookups keep their answers in
 * tables that live as long as the process.
 */
#include "files/support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "account/account.hpp"
#include "account/tree.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/strconv.hpp"
#include "opreg/failure.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::files {

namespace {

// A row matches when the errno equals a or b; the pair is not a range. A row for a single errno
// holds it twice.
struct ErrnoRow {
  int a, b;
  const char* code;
  const char* format;  // %s: the text named
};
// The first row that matches decides.
constexpr ErrnoRow kErrnoRows[] = {
    {EDQUOT, EDQUOT, "quota_exceeded", "%s could not be written: this account has reached one of its limits"},
    {ENOSPC, ENOSPC, "disk_full",
     "%s could not be written: the disk on this server is full. Deleting your own files does not free it up — the "
     "server needs attention"},
    {EACCES, EPERM, "permission_denied", "%s: permission denied"},
    {ENOENT, ENOENT, "not_found", "%s does not exist"},
    {EEXIST, EEXIST, "already_exists", "%s already exists"},
    {ENOTEMPTY, ENOTEMPTY, "directory_not_empty", "%s is not empty"},
    {EMFILE, ENFILE, "too_many_files", "%s: too many open files"},
};

// Text that is empty or not a number counts as 0, which the quota code below reads as "no limit"
// when it stands in a limit column.
int64_t field(std::string_view s) {
  auto n = base::ParseInt(base::ascii::TrimSpace(s), 64);
  return n ? *n : 0;
}

}  // namespace

// An errno without a row still gives a failure, with the general code and the system's own text
// after the name. `shown` is what the user reads, so pass the path as the account knows it.
base::Error fsErrno(int e, std::string_view shown) {
  for (const ErrnoRow& r : kErrnoRows)
    if (e == r.a || e == r.b) return opreg::Fail(r.code, "path", base::Sprintf(r.format, shown));
  return opreg::Fail("file_operation_failed", "path", base::Sprintf("%s: %v", shown, base::Errno(e)));
}

// No error in gives no error out, so a result can be passed through unchecked. An error that
// carries no errno keeps its own text under the general code.
base::Error fsError(const base::Error& err, std::string_view shown) {
  if (!err) return {};
  if (int e = base::ErrnoOf(err)) return fsErrno(e, shown);
  return opreg::Fail("file_operation_failed", "path", base::Sprintf("%s: %v", shown, err));
}

// Splits one CSV line by position, keeping empty fields so that later columns do not shift. Block
// counts are in KiB and become bytes; the limits are the hard ones. For example
// `alice,ok,ok,2048,0,4096,,12,0,100,` gives 2097152 of 4194304 bytes and 12 of 100 files. A short
// line or another user's row gives nothing.
std::optional<FileQuota> parseRepquotaRow(std::string_view line, std::string_view user) {
  std::vector<std::string_view> f;
  std::string_view rest = base::ascii::TrimSpace(line);
  while (true) {
    size_t comma = rest.find(',');
    f.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (f.size() < 10 || f[0] != user) return std::nullopt;
  return FileQuota{.DiskUsed = field(f[3]) * 1024,
                   .DiskLimit = field(f[5]) * 1024,
                   .InodeUsed = field(f[7]),
                   .InodeLimit = field(f[9])};
}

// Returns a reference to the one stored value, so assigning to it changes which filesystem later
// quota queries use.
std::string& quotaFilesystemForTesting() {
  static std::string fs = "/";
  return fs;
}

std::optional<FileQuota> accountQuotaUsage(const state::Account& account) {
  const std::string& fs = quotaFilesystemForTesting();
  // The root filesystem is judged by account::QuotaActive, any other by the words "is on" in
  // quotaon's output. Without active quotas repquota is not started.
  if (fs == "/" ? !account::QuotaActive() : sys::Output("quotaon", {"-up", fs}).text.find("is on") == std::string::npos)
    return std::nullopt;
  sys::Captured report = sys::Output("repquota", {"-O", "csv", "-u", fs});
  if (report.err) return std::nullopt;
  // The report covers many users, so it is read line by line until a row matches; the heading and
  // other accounts' rows are passed over.
  for (std::string_view rest = report.text; !rest.empty();) {
    size_t nl = rest.find('\n');
    if (auto q = parseRepquotaRow(rest.substr(0, nl), account.Username)) return q;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// Cuts the general reason so that a more exact one can follow: "a.txt could not be written: this
// account has…" becomes "a.txt could not be written". A message without the mark, or with nothing
// before it, comes back whole. The mark must stay in step with the quota row in kErrnoRows.
std::string trimQuotaSentence(std::string_view message) {
  constexpr std::string_view kMark = " could not be written:";
  size_t at = message.find(kMark);
  if (at == std::string_view::npos || at == 0) return std::string(message);
  return std::string(message.substr(0, at)) + " could not be written";
}

// Replaces only the sentence; the code and field stay, so callers that test them see no
// difference. Without figures, or for another failure, the error comes back as it was.
base::Error quotaDetailWith(const std::optional<FileQuota>& q, const base::Error& err) {
  const auto* f = base::As<opreg::Failure>(err);
  if (!q || !f || f->Code != "quota_exceeded") return err;
  const std::string opening = trimQuotaSentence(f->Message);
  // A limit of 0 means none, so it must be ruled out first: otherwise 0 used of 0 would count as
  // full. With 100 of 100 files and disk to spare, the file-count sentence is chosen; if both or
  // neither are full, one of the last two sentences gives the figures without picking a cause.
  const bool filesFull = q->InodeLimit > 0 && q->InodeUsed >= q->InodeLimit;
  const bool diskFull = q->DiskLimit > 0 && q->DiskUsed >= q->DiskLimit;
  const std::string used = textfmt::humanBytes(q->DiskUsed), limit = textfmt::humanBytes(q->DiskLimit);
  std::string m;
  if (filesFull && !diskFull)
    m = base::Sprintf(
        "%s: this account has reached the number of files it may hold — %d of %d. Deleting a few large files will "
        "not help; it is the count that is full, not the disk (%s of %s used). A larger file limit is set on the "
        "account's own screen",
        opening, q->InodeUsed, q->InodeLimit, used, limit);
  else if (diskFull && !filesFull && q->InodeLimit > 0)
    m = base::Sprintf(
        "%s: this account has used all the disk space it was given — %s of %s. It still has room for %d more files, "
        "so deleting something large is what frees it up",
        opening, used, limit, q->InodeLimit - q->InodeUsed);
  else if (diskFull && !filesFull)
    m = base::Sprintf(
        "%s: this account has used all the disk space it was given — %s of %s. Deleting something large is what "
        "frees it up",
        opening, used, limit);
  else if (q->InodeLimit > 0)
    m = base::Sprintf("%s: this account has reached one of its limits — %d of %d files, %s of %s disk", opening,
                      q->InodeUsed, q->InodeLimit, used, limit);
  else
    m = base::Sprintf("%s: this account has reached one of its limits — %s of %s disk, and no limit on the number of "
                      "files",
                      opening, used, limit);
  return opreg::Fail(f->Code, f->Field, std::move(m));
}

base::Error quotaDetail(const state::Account& account, const base::Error& err) {
  const auto* f = base::As<opreg::Failure>(err);
  // Checked before the figures are fetched, so that other errors do not cost a run of the quota
  // commands.
  if (!f || f->Code != "quota_exceeded") return err;
  return quotaDetailWith(accountQuotaUsage(account), err);
}

namespace {

// Looks an id up once and keeps the answer. An id without a name is stored as its number, so it is
// not looked up again and a name given to it later is not seen by this process.
template <class Id, class Lookup>
std::string remembered(std::map<Id, std::string>& table, Id id, Lookup lookup) {
  if (auto it = table.find(id); it != table.end()) return it->second;
  std::string name = lookup(id);
  if (name.empty()) name = std::to_string(id);
  return table[id] = name;
}

}  // namespace

int64_t countFilesUnder(const std::string& path) {
  int64_t n = 0;
  (void)account::walkTree(path, {.visit = [&](const std::string&, const struct stat& st) {
                                   // Everything except directories counts, symbolic links
                                   // included. Errors during the walk are dropped, so the number
                                   // covers what could be visited.
                                   if (!S_ISDIR(st.st_mode)) n++;
                                   return true;
                                 },
                                 .fail = [](const std::string&, int) {}});
  return n;
}

Measure measureUnder(const std::string& path) {
  Measure m;
  (void)account::walkTree(path, {.visit = [&](const std::string&, const struct stat& st) {
                                   // Narrower than countFilesUnder: links and special files are
                                   // left out. Bytes adds up file lengths, not the disk blocks
                                   // they occupy.
                                   if (S_ISREG(st.st_mode)) {
                                     m.Files++;
                                     m.Bytes += st.st_size;
                                   }
                                   return true;
                                 },
                                 .fail = [](const std::string&, int) {}});
  return m;
}

// The mask drops the setuid, setgid and sticky bits: 04755 is shown as "0755".
std::string modeText(mode_t mode) { return base::Sprintf("%04o", static_cast<int64_t>(mode & 0777)); }

std::string contentTypeOf(std::string_view path) {
  // Only the last path segment is searched, so a dot in a directory name such as `site.d/README`
  // is not taken for an extension.
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The extension runs from the last dot and ignores case: `backup.tar.GZ` is looked up as ".gz".
  const std::string ext = base::ascii::ToLower(last.substr(dot));
  struct Row {
    const char* ext;
    const char* type;
  };
  static constexpr Row kTypes[] = {
      {".txt", "text/plain; charset=utf-8"}, {".md", "text/plain; charset=utf-8"},
      {".log", "text/plain; charset=utf-8"}, {".ini", "text/plain; charset=utf-8"},
      {".conf", "text/plain; charset=utf-8"}, {".yml", "text/plain; charset=utf-8"},
      {".yaml", "text/plain; charset=utf-8"}, {".json", "application/json"},
      {".pdf", "application/pdf"},           {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".zip", "application/zip"},
      {".gz", "application/gzip"},           {".tgz", "application/gzip"},
      {".tar", "application/x-tar"},
  };
  for (const Row& r : kTypes)
    if (ext == r.ext) return r.type;
  return "application/octet-stream";
}

// The worker serves one request on one thread: the tables need no lock.
std::string lookupUID(uid_t uid) {
  static std::map<uid_t, std::string> table;
  return remembered(table, uid, [](uid_t id) -> std::string {
    std::vector<char> buf(16384);
    passwd pw{}, *out = nullptr;
    // A failed call and an unknown id both end as an empty name, which remembered turns into the
    // number. pw_name points into buf, so it has to be copied into the returned string before buf
    // goes away.
    if (::getpwuid_r(id, &pw, buf.data(), buf.size(), &out) != 0 || !out) return "";
    return out->pw_name;
  });
}

std::string lookupGID(gid_t gid) {
  // Kept apart from the user table because the same number can name a different user and group.
  static std::map<gid_t, std::string> table;
  return remembered(table, gid, [](gid_t id) -> std::string {
    std::vector<char> buf(16384);
    group gr{}, *out = nullptr;
    if (::getgrgid_r(id, &gr, buf.data(), buf.size(), &out) != 0 || !out) return "";
    return out->gr_name;
  });
}

}  // namespace kelvra::files
