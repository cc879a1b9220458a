#include "webapps/roundcube_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "dbserver/nodestore.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "homedoor/named.hpp"
#include "homedoor/refusal.hpp"
#include "homedoor/tree.hpp"
#include "state/node.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "webapps/configure.hpp"
#include "webapps/tree.hpp"

namespace kelvra::webapps {

namespace {

// The trimmed, non-empty lines of a client's output.
std::vector<std::string> lines(std::string_view out) {
  std::vector<std::string> list;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = base::ascii::TrimSpace(out.substr(0, nl));
    if (!line.empty()) list.emplace_back(line);
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return list;
}

std::string liveStore() { return paths::At(kRoundcubeSQLite); }

// The copy's name beside the live store while the applications' user makes
// it (a backup) or takes it in (a restore), and the largest copy carried:
// root holds it whole between the user's file and its own.
constexpr std::string_view kStaged = ".roundcube.db.copy";
constexpr int64_t kCopyCap = int64_t{1} << 30;

// The store's directory, opened without following a link, with the
// staged copy's path in it.
struct StoreDir {
  homedoor::Fd fd;
  std::string staged;
};

// A path as one argument of a sqlite3 dot command: single-quoted, which
// the shell takes literally, so a quote or a line break is refused.
base::Result<std::string> dotArg(const std::string& path) {
  if (path.find_first_of("'\n\r") != std::string::npos)
    return base::Fail(base::Errorf("%s: a quote or line break cannot go into a sqlite3 command", path));
  return "'" + path + "'";
}

// The staged copy removed where it lies (a link itself, never what it
// names); none there is fine.
base::Error dropStaged(const StoreDir& d) {
  if (::unlinkat(d.fd.get(), std::string(kStaged).c_str(), 0) != 0 && errno != ENOENT)
    return base::PathError("remove", d.staged, errno);
  return nullptr;
}

// A sqlite3 dot command with the staged copy as its argument, run on the
// live store as the applications' user, then the staged copy removed
// (kept when `keep`, for the caller to take).
base::Error runStaged(const StoreDir& d, std::string_view command, std::string_view then, bool keep) {
  auto arg = dotArg(d.staged);
  if (!arg) return arg.error();
  auto done = sqliteRun(liveStore(), std::string(command) + " " + *arg + "\n" + std::string(then));
  if (!done || !keep)
    if (base::Error e = dropStaged(d); e && done) return e;
  return done ? nullptr : done.error();
}

// SQLite opens the store's -wal and -shm by name: a link the user put
// there is named before its sqlite3 runs (which, as the user, could only
// reach what the user can itself).
base::Error companionsPlain(const StoreDir& d) {
  const std::string live = liveStore();
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string name = live.substr(live.rfind('/') + 1) + suffix;
    struct stat st {};
    if (::fstatat(d.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return homedoor::Refuse(live + suffix, homedoor::ErrLink(), ELOOP, "is a symbolic link; refusing to follow it");
  }
  return nullptr;
}

// The store's directory (made 0750 and given to `owner` where missing, when
// one is given), with any copy an earlier run left staged there removed.
base::Result<StoreDir> openStoreDir(const sys::UnixIDs* owner) {
  const std::string live = liveStore();
  const std::string dir = live.substr(0, live.rfind('/'));
  auto fd = owner ? webappsDir(dir, 0750, false, owner) : homedoor::OpenTreeDir(dir);
  if (!fd) return base::Fail(fd.error());
  StoreDir d{.fd = std::move(*fd), .staged = dir + "/" + std::string(kStaged)};
  if (base::Error e = companionsPlain(d)) return base::Fail(e);
  if (base::Error e = dropStaged(d)) return base::Fail(e);
  return d;
}

}  // namespace

const std::vector<std::string>& roundcubeCarriedTables() {
  static const std::vector<std::string> tables = {"users",      "identities",          "contactgroups",
                                                  "contacts",   "contactgroupmembers", "collected_addresses",
                                                  "dictionary", "searches",            "responses"};
  return tables;
}

bool roundcubeNeverCarried(std::string_view table) {
  static const std::set<std::string_view> never = {"session",        "cache",           "cache_shared",
                                                   "cache_index",    "cache_thread",    "cache_messages",
                                                   "system",         "sqlite_sequence", "filestore"};
  return never.contains(table);
}

std::vector<std::string> sqliteIdents(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    std::string q = "\"";
    for (char c : name) {
      if (c == '"') q += '"';
      q += c;
    }
    out.push_back(q + "\"");
  }
  return out;
}

base::Result<std::vector<std::string>> roundcubeSharedColumns(const std::string& table) {
  auto local = sqliteRun(liveStore(), "SELECT name FROM pragma_table_info(" + dbserver::pgStr(table) + ");\n");
  if (!local) return base::Fail(local.error());
  std::vector<std::string> columns = lines(*local);
  if (columns.empty()) return columns;
  auto legacy = dbserver::engineRows(base::Sprintf(
      "SELECT column_name FROM information_schema.columns WHERE table_schema=%s AND table_name=%s;",
      dbserver::sqlStr(kRoundcubeDB), dbserver::sqlStr(table)));
  if (!legacy) return base::Fail(legacy.error());
  std::set<std::string> there;
  for (const auto& row : *legacy)
    if (auto name = base::ascii::TrimSpace(row[0]); !name.empty()) there.insert(base::ascii::ToLower(name));
  std::erase_if(columns, [&](const std::string& c) { return !there.contains(base::ascii::ToLower(c)); });
  return columns;
}

base::Result<std::vector<RoundcubeRow>> roundcubeReadLegacy(const std::string& table,
                                                          const std::vector<std::string>& columns) {
  std::vector<std::string> select;
  for (const std::string& c : columns) {
    select.push_back("IFNULL(" + dbserver::sqlIdent(c) + ", '')");
    select.push_back("(" + dbserver::sqlIdent(c) + " IS NULL)");
  }
  const std::string db(kRoundcubeDB);
  const std::string query = "SELECT " + textfmt::Join(select, ", ") + " FROM " + dbserver::sqlIdent(table) + ";\n";
  auto out = sys::RunInput(query, "mysql", {"--protocol=socket", db, "-N", "-B"});
  if (!out) return base::Fail(base::Errorf("reading %s.%s: %w", db, table, out.error()));
  std::vector<RoundcubeRow> rows;
  for (const auto& fields : dbserver::splitRows(*out)) {
    if (fields.size() != select.size())
      return base::Fail(base::Errorf("%s.%s: a row has %d field(s) where %d were selected", db, table, fields.size(),
                                     select.size()));
    RoundcubeRow row;
    for (size_t i = 0; i < fields.size(); i += 2)
      row.push_back({dbserver::mysqlBatchUnescape(fields[i]), dbserver::mysqlBatchUnescape(fields[i + 1]) == "1"});
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string roundcubeInsertScript(const std::string& table, const std::vector<std::string>& columns,
                                  const std::vector<RoundcubeRow>& rows) {
  const std::string names = textfmt::Join(sqliteIdents(columns), ", ");
  std::string script = "PRAGMA foreign_keys=OFF;\nBEGIN;\n";
  for (const RoundcubeRow& row : rows) {
    std::string values;
    for (const RoundcubeField& f : row) {
      if (!values.empty()) values += ",";
      values += f.Null ? "NULL" : dbserver::pgStr(f.Value);
    }
    script += base::Sprintf("INSERT OR REPLACE INTO %s (%s) VALUES (%s);\n", table, names, values);
  }
  return script + "COMMIT;\n";
}

base::Result<int64_t> roundcubeStoreMigrate(opreg::Ctx& ctx, const std::string& dir) {
  auto tables = dbserver::engineQuery(base::Sprintf("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=%s;",
                                         dbserver::sqlStr(kRoundcubeDB)));
  if (!tables || *tables == "0") return 0;
  if (base::Error err = roundcubeStoreEnsure(ctx, dir)) return base::Fail(err);
  int64_t total = 0;
  for (const std::string& table : roundcubeCarriedTables()) {
    if (roundcubeNeverCarried(table)) continue;
    auto columns = roundcubeSharedColumns(table);
    if (!columns) return base::Fail(columns.error());
    if (columns->empty()) continue;
    auto rows = roundcubeReadLegacy(table, *columns);
    if (!rows) return base::Fail(rows.error());
    if (rows->empty()) continue;
    if (auto done = sqliteRun(liveStore(), roundcubeInsertScript(table, *columns, *rows)); !done)
      return base::Fail(base::Errorf("copying roundcube.%s: %w", table, done.error()));
    ctx.Logf("webmail: carried %d row(s) of %s", rows->size(), table);
    total += static_cast<int64_t>(rows->size());
  }
  if (auto node = state::LoadNode())
    if (base::Error err = configureRoundcube(ctx, *node, dir))
      return base::Fail(base::Errorf("rewriting the webmail configuration: %w", err));
  return total;
}

base::Error roundcubeStoreCopy(const std::string& to) {
  auto ids = webappsIDs();
  if (!ids) return ids.error();
  auto d = openStoreDir(nullptr);
  if (!d) return d.error();
  if (base::Error e = runStaged(*d, ".backup", "", true)) return e;
  // What the user's sqlite3 left there, taken as a file of the user's.
  auto take = [&]() -> base::Result<std::string> {
    auto fd = homedoor::OpenFileIn(d->fd.get(), std::string(kStaged), d->staged, ids->uid);
    if (!fd) return base::Fail(fd.error());
    return homedoor::ReadOpened(fd->get(), d->staged, kCopyCap);
  };
  auto data = take();
  if (base::Error e = dropStaged(*d)) return e;
  if (!data) return data.error();
  if (auto w = base::WriteFileAtomic(to, *data, 0600); !w) return w.error();
  return nullptr;
}

base::Error roundcubeStoreRestore(opreg::Ctx& ctx, const std::string& copy) {
  auto ids = webappsIDs();
  if (!ids) return ids.error();
  auto data = homedoor::ReadNamed(copy, kCopyCap);
  if (!data) return base::Errorf("restoring the webmail database: %w", data.error());
  auto d = openStoreDir(&*ids);
  if (!d) return base::Errorf("restoring the webmail database: %w", d.error());
  // With no live store the copy becomes it; over one, SQLite takes the copy
  // in as the user, while the webmail may keep its connections open.
  const std::string live = liveStore(), name = live.substr(live.rfind('/') + 1);
  struct stat st {};
  const bool fresh = ::fstatat(d->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  auto w = homedoor::WriteFileAt(d->fd.get(), fresh ? name : std::string(kStaged), fresh ? live : d->staged, *data,
                                 0600, ids->uid, ids->gid, false);
  if (!w) return w.error();
  base::Error err;
  if (!fresh)
    err = runStaged(*d, ".restore", "PRAGMA journal_mode=WAL;\n", false);
  else if (auto wal = sqliteRun(live, "PRAGMA journal_mode=WAL;\n"); !wal)
    err = wal.error();
  if (err) return base::Errorf("restoring the webmail database: %w", err);
  if (base::Error owned = roundcubeStoreOwn(ctx, live)) return owned;
  ctx.Logf("restored the webmail database from %s", copy);
  return nullptr;
}

}  // namespace kelvra::webapps
