/*
 * Ties a caller's idempotency key to the task it started, as one JSON file per key in the store's
 * idem directory. Remember writes the record with a fingerprint of the operation and its
 * parameters; Remembered finds it by key and actor, and returns the task only when the fingerprint
 * of the new request is the same, else a conflict. pruneIdem sweeps the directory for records that
 * no longer lead to a task. The files are the only state the three share, so file naming and
 * fingerprint text must stay stable between calls.
 */
#include "task/idempotency.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "sys/files.hpp"
#include "base/oserror.hpp"
#include "task/store.hpp"

namespace kelvra::task {

namespace {

// In seconds, 30 days; it applies only to records that do not parse, since the others are judged
// by their task.
constexpr time_t kUnreadableAge = 720 * 3600;

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

base::Result<std::string> slurp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (n < 0) return base::Fail(base::PathError("read", path, e));
  return out;
}

}  // namespace

ErrIdempotencyConflict::ErrIdempotencyConflict(std::string task_id, std::string op)
    : TaskID(std::move(task_id)), Op(std::move(op)) {
  // Built in the body because Message() reads TaskID and Op, which the initializer list has set by
  // then.
  failure_ = opreg::Fail("idempotency_conflict", "", Message());
}

std::string ErrIdempotencyConflict::Message() const {
  return base::Sprintf(
      "this idempotency key was already used for %s (task %s); a key names one request, so reuse it only to repeat "
      "that exact request",
      Op, TaskID);
}

std::string idemName(const std::string& key, const std::string& actor) {
  // The zero byte keeps the two parts apart: actor "ab" with key "c" and actor "a" with key "bc"
  // would otherwise hash the same text.
  return sha256(actor + std::string(1, '\0') + key);
}

std::string legacyIdemName(const std::string& key) { return sha256(key); }

// Hashes the operation and one name=value line per parameter, so {b: 1, a: 2} for op "x" gives
// "x\na=2\nb=1\n" in whatever order they were inserted. Changing this text makes repeats of
// requests already on record come back as conflicts.
std::string idemFingerprint(const std::string& op, const Params& params) {
  std::string text = op + "\n";
  for (auto& [name, value] : params) {  // std::map: ascending byte order
    base::Ref ref{&value, base::TypeOf<base::Any>()};
    auto json = base::TryMarshalJSON(ref);
    text += name + "=" + (json ? *json : base::Sprintf("%q", base::FormatValue(ref))) + "\n";
  }
  return sha256(text);
}

std::string Store::idemPath(const std::string& key, const std::string& actor) const {
  return dir_ + "/idem/" + idemName(key, actor) + ".json";
}

base::Result<std::optional<Task>> Store::Remembered(const std::string& key, const std::string& actor,
                                                    const std::string& op, const Params& params) const {
  if (key.empty()) return std::optional<Task>();
  std::string path = idemPath(key, actor);
  auto text = slurp(path);
  bool legacy = false;
  // Only a missing file leads to the name made from the key alone; any other read error is
  // returned, so it is not mistaken for a key never used.
  if (!text && base::ErrnoOf(text.error()) == ENOENT) {
    path = dir_ + "/idem/" + legacyIdemName(key) + ".json";
    text = slurp(path);
    legacy = true;
  }
  if (!text) {
    if (base::ErrnoOf(text.error()) == ENOENT) return std::optional<Task>();
    return base::Fail(text.error());
  }
  idemEntry e;
  // A record that does not parse counts as none and is left on disk, where pruneIdem removes it
  // once it is old enough.
  if (!base::UnmarshalJSON(*text, e)) return std::optional<Task>();
  auto t = Get(e.TaskID);
  if (!t) {
    ::unlink(path.c_str());
    return std::optional<Task>();
  }
  // An unscoped record answers only the caller whose task it names.
  if (legacy && t->Actor != actor) return std::optional<Task>();
  // Compared after the actor check, so another caller's unscoped record yields no result instead
  // of a conflict naming that task.
  if (idemFingerprint(op, params) != e.Fingerprint)
    return base::Fail(base::MakeError<ErrIdempotencyConflict>(e.TaskID, e.Op));
  return t;
}

base::Error Store::Remember(const std::string& key, const std::string& actor, const std::string& op,
                            const Params& params, const std::string& task_id) const {
  if (key.empty()) return {};
  if (auto err = base::MkdirAll(dir_ + "/idem", 0700)) return err;
  idemEntry e{idemFingerprint(op, params), task_id, op, Now().RFC3339()};
  auto bytes = base::TryMarshalJSON(base::RefOf(e), {.indent = 2});
  if (!bytes) return bytes.error();
  bytes->push_back('\n');
  unsigned char b[4];
  if (::getrandom(b, sizeof b, 0) != sizeof b) return base::Errno(errno);
  std::string path = idemPath(key, actor);
  std::string name = path.substr(path.find_last_of('/') + 1);
  // The temporary's name ends in ".tmp", not ".json", so pruneIdem passes over a write in
  // progress; the random eight hex digits keep concurrent writers of one key apart.
  auto r = base::WriteFileAtomic(path, *bytes, 0600, {.sync = false, .temp_name = name + "." + hex(b, sizeof b) + ".tmp"});
  if (!r) return r.error();
  return {};
}

base::Error Store::pruneIdem() {
  std::string dir = dir_ + "/idem";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno == ENOENT ? base::Error() : base::PathError("open", dir, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Names are gathered first and files unlinked after closedir, so the directory is not altered
    // while it is being read.
    if (name.ends_with(".json")) names.push_back(name);
  }
  ::closedir(d);
  base::Error first;
  for (auto& name : names) {
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto text = slurp(path);
    if (!text) continue;
    idemEntry e;
    bool remove = false;
    if (!base::UnmarshalJSON(*text, e)) {
      remove = std::time(nullptr) - st.st_mtime > kUnreadableAge;
    } else {
      remove = !Get(e.TaskID).has_value();
    }
    // A file already gone counts as removed; another failure is kept if it is the first, and the
    // sweep goes on.
    if (remove && ::unlink(path.c_str()) != 0 && errno != ENOENT && !first) first = base::PathError("remove", path, errno);
  }
  return first;
}

}  // namespace kelvra::task
