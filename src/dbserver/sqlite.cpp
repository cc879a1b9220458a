#include "dbserver/sqlite.hpp"

#include <sqlite3.h>

#include <memory>

#include "base/fmt.hpp"

namespace kelvra::dbserver {

namespace {

// How long a statement waits for another connection's lock.
constexpr int kBusyMillis = 10000;

using Handle = std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>;

// A relative name gets "./" in front, so that SQLite never reads it as a
// "file:" URI with options of its own.
std::string plainName(const std::string& path) { return path.starts_with('/') ? path : "./" + path; }

base::Error failure(const std::string& file, sqlite3* db, int rc) {
  return base::Errorf("%s: %s", file, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

base::Result<Handle> open(const std::string& file, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(plainName(file).c_str(), &raw, flags, nullptr);
  Handle db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) return base::Fail(failure(file, raw, rc));
  sqlite3_busy_timeout(raw, kBusyMillis);
  return db;
}

}  // namespace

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
