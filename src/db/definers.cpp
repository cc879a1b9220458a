#include "db/definers.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "db/client.hpp"
#include "db/import.hpp"
#include "dbserver/dbobjects.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "sys/process.hpp"
#include "sys/randhex.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::db {

using dbserver::sqlIdent;
using dbserver::sqlStr;

namespace {

bool wordByte(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80;
}

// Whether `rest` (a statement past its head) holds the word DEFINER
// anywhere but as the SQL SECURITY characteristic: read byte by byte,
// whatever is quoted or commented, so a word the server would read as a
// definer clause is never missed.
bool namesDefiner(std::string_view rest) {
  const std::string lower = base::ascii::ToLower(rest);
  for (size_t at = lower.find("definer"); at != std::string::npos; at = lower.find("definer", at + 1)) {
    const bool starts = at == 0 || !wordByte(static_cast<unsigned char>(lower[at - 1]));
    const bool ends = at + 7 >= lower.size() || !wordByte(static_cast<unsigned char>(lower[at + 7]));
    if (!starts || !ends) continue;  // a longer name that holds the word
    std::string_view before = std::string_view(lower).substr(0, at);
    auto trimmedSpace = [&] {
      const size_t n = before.size();
      while (!before.empty() && base::ascii::IsSpace(before.back())) before.remove_suffix(1);
      return before.size() < n;
    };
    auto word = [&](std::string_view w) {
      if (!before.ends_with(w)) return false;
      before.remove_suffix(w.size());
      return true;
    };
    const bool security = trimmedSpace() && word("security") && trimmedSpace() && word("sql") &&
                          (before.empty() || !wordByte(static_cast<unsigned char>(before.back())));
    if (!security) return true;
  }
  return false;
}

using definedObject = dbserver::dbObject;
using dbserver::objectWord;

// The objects of `database` that `definer` ("user@host") defines, triggers
// in the order they fire.
base::Result<std::vector<definedObject>> definedBy(std::string_view database, const std::string& definer) {
  const std::string db = sqlStr(database), def = sqlStr(definer);
  auto rows = mysqlRows(
      "SELECT 'TRIGGER', TRIGGER_NAME, CHARACTER_SET_CLIENT FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=" +
      db + " AND DEFINER=" + def +
      " ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER;"
      "SELECT ROUTINE_TYPE, ROUTINE_NAME, CHARACTER_SET_CLIENT FROM information_schema.ROUTINES WHERE "
      "ROUTINE_SCHEMA=" + db + " AND DEFINER=" + def + " ORDER BY ROUTINE_NAME;"
      "SELECT 'VIEW', TABLE_NAME, CHARACTER_SET_CLIENT FROM information_schema.VIEWS WHERE TABLE_SCHEMA=" + db +
      " AND DEFINER=" + def + " ORDER BY TABLE_NAME;"
      "SELECT 'EVENT', EVENT_NAME, CHARACTER_SET_CLIENT FROM information_schema.EVENTS WHERE EVENT_SCHEMA=" + db +
      " AND DEFINER=" + def + " ORDER BY EVENT_NAME;");
  if (!rows) return base::Fail(rows.error());
  std::vector<definedObject> out;
  for (const std::vector<std::string>& r : *rows)
    if (r.size() == 3)
      out.push_back({r[0], dbserver::unescapeField(r[1]), dbserver::unescapeField(r[2])});
  return out;
}

std::string namesOf(const std::vector<definedObject>& objects) {
  std::vector<std::string> names;
  for (const definedObject& o : objects) names.push_back(objectWord(o) + " " + base::Quote(o.name));
  return textfmt::Join(names, ", ");
}

// The statement that makes `o` again as `owner`'s, with the session it
// needs, for the loading login's client in utf8mb4; an error names why it
// cannot be.
base::Result<std::string> remakeScript(std::string_view database, const definedObject& o, std::string_view loader,
                                       const dbLogin& owner, bool orReplace) {
  return dbserver::remakeScript(
      database, o, [&](const std::string& create) { return redefined(create, loader, owner, orReplace); },
      !orReplace && o.kind != "VIEW");
}

// Takes `o` out of `database`, as root: an object left to a login that is
// about to go would fail for every caller.
base::Error dropObject(std::string_view database, const definedObject& o) {
  const auto db = dbserver::sqlIdentUTF8(database), name = dbserver::sqlIdentUTF8(o.name);
  if (!db || !name) return base::Errorf("its name is not UTF-8 text");
  return dbserver::engineGuardedExec("DROP " + o.kind + " IF EXISTS " + *db + "." + *name + ";");
}

// Gives the loading login the right to name another login as a definer:
// MariaDB's SET USER, else MySQL's SET_USER_ID.
base::Error allowDefiners(std::string_view loader) {
  const std::string login = sqlStr(loader) + "@'localhost'";
  base::Error err = mysqlExecInput("GRANT SET USER ON *.* TO " + login + ";");
  if (err) err = mysqlExecInput("GRANT SET_USER_ID ON *.* TO " + login + ";");
  return err;
}

}  // namespace

std::optional<std::string> redefined(std::string_view text, std::string_view loader, const dbLogin& owner,
                                     bool orReplace) {
  static const re2::RE2 head(
      R"((?is)CREATE\s+(ALGORITHM\s*=\s*[a-z]+\s+)?DEFINER\s*=\s*`((?:[^`]|``)*)`@`((?:[^`]|``)*)`\s+)"
      R"((SQL\s+SECURITY\s+(?:DEFINER|INVOKER)\s+)?((?:AGGREGATE\s+)?(?:TRIGGER|PROCEDURE|FUNCTION|EVENT|VIEW)\b.*))");
  std::string algorithm, user, host, security, rest;
  if (!re2::RE2::FullMatch(text, head, &algorithm, &user, &host, &security, &rest)) return std::nullopt;
  if (user != loader || host != "localhost" || namesDefiner(rest)) return std::nullopt;
  return std::string(orReplace ? "CREATE OR REPLACE " : "CREATE ") + algorithm + "DEFINER=" + sqlIdent(owner.user) +
         "@" + sqlIdent(owner.host) + " " + security + rest;
}

std::optional<dbLogin> owningLogin(std::string_view database, const std::vector<dbLogin>& candidates) {
  const std::string account = accountPart(database);
  if (account.empty()) return std::nullopt;
  auto hers = [&](std::string_view user) { return user.starts_with(account + "_") && !reservedDBUser(user); };
  if (hers(database))
    if (auto rows = mysqlRows("SELECT Host FROM mysql.user WHERE User=" + sqlStr(database) + " ORDER BY Host;");
        rows && !rows->empty()) {
      for (const std::vector<std::string>& r : *rows)
        if (r[0] == "localhost") return dbLogin{std::string(database), "localhost"};
      return dbLogin{std::string(database), dbserver::unescapeField(rows->front()[0])};
    }
  for (const dbLogin& c : candidates)
    if (c.user == database && hers(c.user)) return c;
  for (const dbLogin& c : candidates)
    if (hers(c.user)) return c;
  auto rows = mysqlRows("SELECT DISTINCT GRANTEE FROM information_schema.SCHEMA_PRIVILEGES WHERE TABLE_SCHEMA IN (" +
                        sqlStr(database) + ", " + dbserver::sqlGrantStored(database) + ") ORDER BY GRANTEE;");
  if (!rows) return std::nullopt;
  static const re2::RE2 grantee(R"('([^']*)'@'([^']*)')");
  for (const std::vector<std::string>& r : *rows) {
    std::string user, host;
    if (re2::RE2::FullMatch(dbserver::unescapeField(r[0]), grantee, &user, &host) && hers(user))
      return dbLogin{user, host};
  }
  return std::nullopt;
}

std::string definerHandover::Line(std::string_view database) const {
  if (handed == 0 || !owner) return "";
  return base::Sprintf("%d trigger(s), view(s) and routine(s) of %s are defined by %s@%s", handed, database,
                       owner->user, owner->host);
}

definerHandover handObjectsOver(std::string_view database, std::string_view loader, std::string_view password,
                                const std::vector<dbLogin>& candidates) {
  definerHandover out;
  const std::string definer = std::string(loader) + "@localhost";
  auto objects = definedBy(database, definer);
  if (!objects) {
    out.warnings.push_back(base::Sprintf("the triggers, views and routines of %s were not handed to its own login: %s",
                                         database, textfmt::firstLine(objects.error().Message())));
    return out;
  }
  if (objects->empty()) return out;
  // An object whose text cannot be handed over is taken out, named, rather
  // than left to the loading login.
  auto leaveOut = [&](const definedObject& o, const std::string& why) {
    std::string line = base::Sprintf("the %s %q of %s was left out: %s", objectWord(o), o.name, database, why);
    if (base::Error err = dropObject(database, o))
      line += base::Sprintf(" (taking it out failed too, so it stays defined by the loading login: %s)",
                            textfmt::firstLine(err.Message()));
    out.warnings.push_back(std::move(line));
  };
  auto owner = owningLogin(database, candidates);
  if (!owner) {
    out.warnings.push_back(base::Sprintf(
        "no login of the account holds %s, so what its dump defined stays defined by the loading login and fails "
        "once that is gone: %s",
        database, namesOf(*objects)));
    return out;
  }
  out.owner = owner;
  if (base::Error err = allowDefiners(loader)) {
    out.warnings.push_back(base::Sprintf("the triggers, views and routines of %s were not handed to %s@%s: %s",
                                         database, owner->user, owner->host, textfmt::firstLine(err.Message())));
    return out;
  }
  const bool orReplace = currentDBEngine() != "mysql";
  auto client = mysqlBinary();
  auto guard = client ? strictClientGuardOptions(*client) : base::Result<std::vector<std::string>>(base::Fail(client.error()));
  for (const definedObject& o : *objects) {
    auto script = remakeScript(database, o, loader, *owner, orReplace);
    base::Error err = script ? base::Error{} : script.error();
    if (!err && !guard) err = guard.error();
    if (!err) {
      sys::Command cmd{.program = *client,
                       .args = {"--protocol=socket", "--user=" + std::string(loader), "--default-character-set=utf8mb4",
                                "--database=" + std::string(database)},
                       .env = mysqlEnv(password),
                       .input = *script,
                       .out = sys::Stream::Capture,
                       .err = sys::Stream::Capture};
      cmd.args.insert(cmd.args.end(), guard->begin(), guard->end());
      sys::Completed done = sys::Execute(cmd);
      if (done.err) err = base::Errorf("%v: %s", done.err, clientErrorLine(done.errout));
    }
    if (err) {
      leaveOut(o, base::Sprintf("it could not be handed to %s@%s: %s", owner->user, owner->host,
                                textfmt::firstLine(err.Message())));
      continue;
    }
    out.handed++;
  }
  return out;
}

}  // namespace kelvra::db
