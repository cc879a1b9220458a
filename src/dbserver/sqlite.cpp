#include "dbserver/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fmt.hpp"
#include "base/oserror.hpp"

namespace kelvra::dbserver {

namespace {

// How long a statement waits for another connection's lock.
constexpr int kBusyMillis = 10000;

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Handle = std::unique_ptr<sqlite3, Closer>;

// A relative name gets "./" in front, so that SQLite never reads it as a
// "file:" URI with options of its own.
std::string plainName(const std::string& path) { return path.starts_with('/') ? path : "./" + path; }

base::Error failure(const std::string& file, sqlite3* db, int rc) {
  return base::Errorf("%s: %s", file, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

base::Result<Handle> open(const std::string& file, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(plainName(file).c_str(), &raw, flags, nullptr);
  Handle db(raw);
  if (rc != SQLITE_OK) return base::Fail(failure(file, raw, rc));
  sqlite3_busy_timeout(raw, kBusyMillis);
  return db;
}

}  // namespace

base::Error sqliteCopy(const std::string& from, const std::string& to) {
  auto src = open(from, SQLITE_OPEN_READONLY);
  if (!src) return src.error();
  int fd = ::open(plainName(to).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::PathError("open", to, errno);
  ::close(fd);
  auto dst = open(to, SQLITE_OPEN_READWRITE);
  if (!dst) return dst.error();
  sqlite3_backup* backup = sqlite3_backup_init(dst->get(), "main", src->get(), "main");
  if (!backup) return failure(to, dst->get(), 0);
  int rc = sqlite3_backup_step(backup, -1);
  int done = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return base::Errorf("copying %s into %s: %s", from, to, sqlite3_errstr(rc));
  if (done != SQLITE_OK) return failure(to, dst->get(), done);
  return nullptr;
}

base::Error sqliteExec(const std::string& file, std::string_view sql) {
  auto db = open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return db.error();
  char* message = nullptr;
  int rc = sqlite3_exec(db->get(), std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return nullptr;
  std::string why = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return base::Errorf("%s: %s", file, why);
}

}  // namespace kelvra::dbserver
