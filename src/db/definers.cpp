#include "db/definers.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "db/client.hpp"
#include "dbserver/dbobjects.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "textfmt/text.hpp"

namespace kelvra::db {

using dbserver::sqlIdent;
using dbserver::sqlStr;

namespace {

bool wordByte(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80;
}

// `rest` with what the server reads as no code blanked out: its strings
// ('…', "…"), quoted names (`…`) and comments (#, "-- ", /* */), but not
// the versioned comments (/*!…*/, /*M!…*/) the server runs. `escapes` says
// whether a backslash escapes a quote in a string, as it does unless the
// object's sql_mode holds NO_BACKSLASH_ESCAPES.
std::string codeOf(std::string_view rest, bool escapes) {
  std::string out;
  out.reserve(rest.size());
  for (size_t i = 0; i < rest.size();) {
    const char c = rest[i];
    if (c == '\'' || c == '"' || c == '`') {
      size_t j = i + 1;
      for (; j < rest.size(); j++) {
        if (escapes && c != '`' && rest[j] == '\\') {
          j++;
          continue;
        }
        if (rest[j] != c) continue;
        if (j + 1 < rest.size() && rest[j + 1] == c) {  // a doubled quote
          j++;
          continue;
        }
        break;
      }
      out += ' ';
      i = j + 1;
      continue;
    }
    const bool dashes = rest.substr(i).starts_with("--") &&
                        (i + 2 == rest.size() || static_cast<unsigned char>(rest[i + 2]) <= ' ');
    if (c == '#' || dashes) {
      const size_t nl = rest.find('\n', i);
      out += ' ';
      i = nl == std::string_view::npos ? rest.size() : nl;
      continue;
    }
    if (rest.substr(i).starts_with("/*")) {
      const bool runs = rest.substr(i).starts_with("/*!") || rest.substr(i).starts_with("/*M!");
      if (runs) {  // its opener goes, its text is code
        i += rest[i + 2] == 'M' ? 4 : 3;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') i++;
        out += ' ';
        continue;
      }
      const size_t end = rest.find("*/", i + 2);
      out += ' ';
      i = end == std::string_view::npos ? rest.size() : end + 2;
      continue;
    }
    if (rest.substr(i).starts_with("*/")) {  // the end of a versioned comment
      out += ' ';
      i += 2;
      continue;
    }
    out += c;
    i++;
  }
  return out;
}

// Whether `code` holds the word DEFINER anywhere but as the SQL SECURITY
// characteristic.
bool codeNamesDefiner(std::string_view code) {
  const std::string lower = base::ascii::ToLower(code);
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

// Whether `rest` (a statement past its head) holds a definer clause the
// server could read: the word DEFINER in its code, but as the SQL SECURITY
// characteristic. A string or a comment that says it names none. The code
// is read both with and without backslash escapes, so no sql_mode of the
// object's can make a string end where the node did not see it end.
bool namesDefiner(std::string_view rest) {
  return codeNamesDefiner(codeOf(rest, true)) || codeNamesDefiner(codeOf(rest, false));
}

using dbserver::dbObject;
using dbserver::objectWord;

// An object of a database and the login that defines it ("user@host").
struct definedObject : dbObject {
  std::string definer;
};

// Every object of `database` with its definer, triggers in the order they
// fire, a package before its body (a package made again with CREATE OR
// REPLACE loses its body). Each question names the database where the
// engine looks it up first (a trigger by the schema of its table), so no
// other database's tables are opened: a lock held on one of them holds
// none of this up.
base::Result<std::vector<definedObject>> objectsIn(std::string_view database) {
  const std::string db = sqlStr(database);
  auto rows = dbserver::engineGuardedRows(
      "SELECT 'TRIGGER', TRIGGER_NAME, CHARACTER_SET_CLIENT, DEFINER FROM information_schema.TRIGGERS WHERE "
      "EVENT_OBJECT_SCHEMA=" + db + " AND TRIGGER_SCHEMA=" + db +
      " ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER;\n"
      "SELECT ROUTINE_TYPE, ROUTINE_NAME, CHARACTER_SET_CLIENT, DEFINER FROM information_schema.ROUTINES WHERE "
      "ROUTINE_SCHEMA=" + db + " AND ROUTINE_TYPE IN ('PROCEDURE', 'FUNCTION', 'PACKAGE', 'PACKAGE BODY') ORDER BY "
      "ROUTINE_NAME, ROUTINE_TYPE;\n"
      "SELECT 'VIEW', TABLE_NAME, CHARACTER_SET_CLIENT, DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA=" +
      db + " ORDER BY TABLE_NAME;\n"
      "SELECT 'EVENT', EVENT_NAME, CHARACTER_SET_CLIENT, DEFINER FROM information_schema.EVENTS WHERE EVENT_SCHEMA=" +
      db + " ORDER BY EVENT_NAME;");
  if (!rows) return base::Fail(rows.error());
  std::vector<definedObject> out;
  for (const std::vector<std::string>& r : *rows)
    if (r.size() == 4)
      out.push_back({{r[0], dbserver::unescapeField(r[1]), dbserver::unescapeField(r[2])},
                     dbserver::unescapeField(r[3])});
  return out;
}

std::string namesOf(const std::vector<definedObject>& objects) {
  std::vector<std::string> names;
  for (const definedObject& o : objects) names.push_back(objectWord(o) + " " + base::Quote(o.name));
  return textfmt::Join(names, ", ");
}

// Root's script that makes `o` again as `owner`'s from `f`, the columns of
// its SHOW CREATE row: the session the object was made in, then its
// statement as a literal the server prepares, so the client reads none of
// it. Where the engine has no OR REPLACE the object is dropped first. An
// error names why it cannot be written.
base::Result<std::string> remakeScript(std::string_view database, const dbObject& o, const std::vector<std::string>& f,
                                       std::string_view loader, const dbLogin& owner, bool orReplace) {
  const auto db = dbserver::sqlIdentUTF8(database), name = dbserver::sqlIdentUTF8(o.name);
  if (!db || !name) return base::Fail(base::Errorf("its name is not UTF-8 text"));
  auto session = dbserver::sessionOf(o, f);
  if (!session) return base::Fail(session.error());
  // Every engine replaces a view in place.
  const std::optional<std::string> statement =
      redefined(f[dbserver::createColumn(o)], loader, owner, orReplace || o.kind == "VIEW");
  if (!statement) return base::Fail(base::Errorf("its statement names a definer of its own"));
  std::string script = "USE " + *db + ";\n" + *session;
  if (!orReplace && o.kind != "VIEW") script += "DROP " + o.kind + " IF EXISTS " + *db + "." + *name + ";\n";
  // The statement's bytes in pieces of a mebibyte, so no packet of root's
  // is much larger than the statement itself, read as utf8mb4 once whole.
  constexpr size_t kPiece = 1 << 20;
  script += "SET @kelvra_remake=X'';\n";
  for (size_t at = 0; at < statement->size(); at += kPiece)
    script += "SET @kelvra_remake=CONCAT(@kelvra_remake, " +
              dbserver::sqlHex(std::string_view(*statement).substr(at, kPiece)) + ");\n";
  script += "SET @kelvra_remake=CONVERT(@kelvra_remake USING utf8mb4);\nPREPARE kelvra_remake FROM @kelvra_remake;\n"
            "EXECUTE kelvra_remake;\nDEALLOCATE PREPARE kelvra_remake;";
  return script;
}

// What one run of remakes did: for each object, why it was not made again
// (empty when it was).
struct handed {
  std::vector<std::string> failed;
  std::string whole;  // what ended or failed the run itself
};

// Every one of `objects` made again as `owner`'s in two runs of root's
// client, whatever their number: their texts in one pass, then every
// object's script in one run that goes on past a failing statement, each
// failure given to the object whose script holds the line the client names.
handed remakeAll(std::string_view database, const std::vector<definedObject>& objects, std::string_view loader,
                 const dbLogin& owner, bool orReplace) {
  handed out;
  out.failed.assign(objects.size(), "");
  const std::vector<dbObject> plain(objects.begin(), objects.end());
  auto shown = dbserver::shownCreates(database, plain, dbserver::defaultEngineBound());
  if (!shown) {
    out.failed.assign(objects.size(), textfmt::firstLine(shown.error().Message()));
    return out;
  }
  // The first line of each script in the run; the client's own line 1 is
  // the session's bound, which the guarded run puts first.
  std::string batch;
  std::vector<std::pair<int64_t, size_t>> starts;
  int64_t line = 2;
  for (size_t i = 0; i < objects.size(); i++) {
    const dbserver::shownObject& s = (*shown)[i];
    const std::string why = !s.why.empty() ? s.why : s.broken;
    base::Result<std::string> script =
        why.empty() ? remakeScript(database, objects[i], s.fields, loader, owner, orReplace) : base::Fail(base::New(why));
    if (!script) {
      out.failed[i] = textfmt::firstLine(script.error().Message());
      continue;
    }
    starts.emplace_back(line, i);
    batch += *script + "\n";
    line += static_cast<int64_t>(std::count(script->begin(), script->end(), '\n')) + 1;
  }
  if (batch.empty()) return out;
  const dbserver::guardedBatch run = dbserver::engineGuardedBatch(batch, dbserver::defaultEngineBound());
  if (!run.err) return out;
  static const re2::RE2 failure(R"(ERROR [0-9]+ \([0-9A-Z]+\) at line ([0-9]+): ([^\n]*))");
  re2::StringPiece said(run.err.Message());
  int64_t at = 0;
  std::string why;
  bool named = false;
  while (re2::RE2::FindAndConsume(&said, failure, &at, &why)) {
    auto it = std::upper_bound(starts.begin(), starts.end(), std::pair<int64_t, size_t>{at, SIZE_MAX});
    if (it == starts.begin()) continue;
    std::string& failed = out.failed[std::prev(it)->second];
    if (failed.empty()) failed = why;
    named = true;
  }
  // A run ended at its bound, or failed without naming a line: what it made
  // is what the server now shows, read again after it.
  if (run.ended || !named) out.whole = textfmt::firstLine(run.err.Message());
  return out;
}

// Takes `o` out of `database`, as root.
base::Error dropObject(std::string_view database, const dbObject& o) {
  const auto db = dbserver::sqlIdentUTF8(database), name = dbserver::sqlIdentUTF8(o.name);
  if (!db || !name) return base::Errorf("its name is not UTF-8 text");
  return dbserver::engineGuardedExec(dbserver::dropMode(o.kind) + "DROP " + o.kind + " IF EXISTS " + *db + "." +
                                     *name + ";");
}

// What `loader`@localhost holds beyond `database` now that its rights there
// are revoked: each grant left (USAGE aside), and each routine or event it
// defines elsewhere. Read from the grant tables and the routine and event
// tables alone.
std::vector<std::string> loaderReach(std::string_view database, std::string_view loader) {
  const std::string grantee = sqlStr("'" + std::string(loader) + "'@'localhost'"), user = sqlStr(loader),
                    definer = sqlStr(std::string(loader) + "@localhost"), db = sqlStr(database);
  auto rows = dbserver::engineGuardedRows(
      "SELECT CONCAT('a grant of ', PRIVILEGE_TYPE, ' on *.*') FROM information_schema.USER_PRIVILEGES WHERE "
      "GRANTEE=" + grantee + " AND PRIVILEGE_TYPE <> 'USAGE';\n"
      "SELECT CONCAT('a grant of ', PRIVILEGE_TYPE, ' on ', TABLE_SCHEMA, '.*') FROM "
      "information_schema.SCHEMA_PRIVILEGES WHERE GRANTEE=" + grantee + " AND TABLE_SCHEMA NOT IN (" + db + ", " +
      dbserver::sqlGrantStored(database) + ");\n"
      "SELECT CONCAT('a grant of ', PRIVILEGE_TYPE, ' on ', TABLE_SCHEMA, '.', TABLE_NAME) FROM "
      "information_schema.TABLE_PRIVILEGES WHERE GRANTEE=" + grantee + " AND TABLE_SCHEMA <> " + db + ";\n"
      "SELECT CONCAT('a grant of ', PRIVILEGE_TYPE, ' on ', TABLE_SCHEMA, '.', TABLE_NAME, '.', COLUMN_NAME) FROM "
      "information_schema.COLUMN_PRIVILEGES WHERE GRANTEE=" + grantee + " AND TABLE_SCHEMA <> " + db + ";\n"
      "SELECT CONCAT('a grant on the routine ', Db, '.', Routine_name) FROM mysql.procs_priv WHERE User=" + user +
      " AND Host='localhost' AND Db <> " + db + ";\n"
      "SELECT CONCAT('a proxy grant for ', Proxied_user, '@', Proxied_host) FROM mysql.proxies_priv WHERE User=" +
      user + " AND Host='localhost';\n"
      "SELECT CONCAT(LOWER(ROUTINE_TYPE), ' ', ROUTINE_SCHEMA, '.', ROUTINE_NAME) FROM information_schema.ROUTINES "
      "WHERE DEFINER=" + definer + " AND ROUTINE_SCHEMA <> " + db + ";\n"
      "SELECT CONCAT('event ', EVENT_SCHEMA, '.', EVENT_NAME) FROM information_schema.EVENTS WHERE DEFINER=" +
      definer + " AND EVENT_SCHEMA <> " + db + ";");
  if (!rows) return {base::Sprintf("what the loading login of %s holds was not read: %s", database,
                                   textfmt::firstLine(rows.error().Message()))};
  std::vector<std::string> held;
  for (const std::vector<std::string>& r : *rows)
    if (r.size() == 1) held.push_back(dbserver::unescapeField(r[0]));
  if (held.empty()) return {};
  return {base::Sprintf("the login that loaded %s came to hold more than that database: %s; look at them", database,
                        textfmt::Join(held, ", "))};
}

// A name as the server quotes it (`…` or "…"), its quotes taken off and
// each doubled quote read as one.
std::string unquotedName(std::string_view quoted) {
  const char q = quoted.front();
  std::string out;
  for (size_t i = 1; i + 1 < quoted.size(); i++) {
    out += quoted[i];
    if (quoted[i] == q) i++;
  }
  return out;
}

}  // namespace

std::optional<std::string> redefined(std::string_view text, std::string_view loader, const dbLogin& owner,
                                     bool orReplace) {
  // The server quotes the definer's names as the object's sql_mode quotes
  // names: `…`, or "…" under ANSI_QUOTES (ORACLE, ANSI, …).
  static const re2::RE2 head(
      R"((?is)CREATE\s+(ALGORITHM\s*=\s*[a-z]+\s+)?DEFINER\s*=\s*(`(?:[^`]|``)*`|"(?:[^"]|"")*")@)"
      R"((`(?:[^`]|``)*`|"(?:[^"]|"")*")\s+)"
      R"((SQL\s+SECURITY\s+(?:DEFINER|INVOKER)\s+)?((?:AGGREGATE\s+)?(?:TRIGGER|PROCEDURE|FUNCTION|EVENT|VIEW|)"
      R"(PACKAGE(?:\s+BODY)?)\b)"
      R"()(?:\s+IF\s+NOT\s+EXISTS\b)?(.*))");
  std::string algorithm, user, host, security, kind, rest;
  if (!re2::RE2::FullMatch(text, head, &algorithm, &user, &host, &security, &kind, &rest)) return std::nullopt;
  user = unquotedName(user);
  host = unquotedName(host);
  if (user != loader || host != "localhost" || namesDefiner(rest)) return std::nullopt;
  return std::string(orReplace ? "CREATE OR REPLACE " : "CREATE ") + algorithm + "DEFINER=" + sqlIdent(owner.user) +
         "@" + sqlIdent(owner.host) + " " + security + kind + rest;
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

bool accountsDefiner(std::string_view database, std::string_view definer) {
  const std::string account = accountPart(database);
  const size_t at = definer.rfind('@');
  if (account.empty() || at == std::string_view::npos) return false;
  const std::string_view user = definer.substr(0, at);
  return user.starts_with(account + "_") && !reservedDBUser(user);
}

std::string definerHandover::Line(std::string_view database) const {
  if (handed == 0 || !owner) return "";
  return base::Sprintf("%d trigger(s), view(s) and routine(s) of %s are defined by %s@%s", handed, database,
                       owner->user, owner->host);
}

definerHandover handObjectsOver(std::string_view database, std::string_view loader,
                                const std::vector<dbLogin>& candidates) {
  definerHandover out;
  const std::string definer = std::string(loader) + "@localhost";
  std::vector<definedObject> loaded;
  if (auto objects = objectsIn(database); !objects) {
    out.warnings.push_back(base::Sprintf("the triggers, views and routines of %s were not handed to its own login: %s",
                                         database, textfmt::firstLine(objects.error().Message())));
  } else {
    for (const definedObject& o : *objects)
      if (o.definer == definer) loaded.push_back(o);
  }
  std::vector<std::string> leftOut;  // kind and name of each object named already
  auto key = [](const dbObject& o) { return o.kind + " " + o.name; };
  // An object that cannot be handed over is taken out, named, rather than
  // left to the loading login.
  auto leaveOut = [&](const dbObject& o, const std::string& why) {
    std::string line = base::Sprintf("the %s %q of %s was left out: %s", objectWord(o), o.name, database, why);
    if (base::Error err = dropObject(database, o))
      line += base::Sprintf(" (taking it out failed too, so it stays: %s)", textfmt::firstLine(err.Message()));
    out.warnings.push_back(std::move(line));
    leftOut.push_back(key(o));
  };
  auto owner = owningLogin(database, candidates);
  if (!owner && !loaded.empty())
    out.warnings.push_back(base::Sprintf(
        "no login of the account holds %s, so what its dump defined stays defined by the loading login and fails "
        "once that is gone: %s",
        database, namesOf(loaded)));
  bool recount = false;  // whether the count of those handed over is read again after them
  if (owner && !loaded.empty()) {
    out.owner = owner;
    auto notHanded = [&](const dbObject& o, std::string_view why) {
      leaveOut(o, base::Sprintf("it could not be handed to %s@%s: %s", owner->user, owner->host, why));
    };
    handed remade = remakeAll(database, loaded, loader, *owner, currentDBEngine() != "mysql");
    for (size_t i = 0; i < loaded.size(); i++) {
      if (!remade.failed[i].empty()) notHanded(loaded[i], remade.failed[i]);
      else out.handed++;
    }
    recount = !remade.whole.empty();
    if (recount)
      out.warnings.push_back(base::Sprintf("the hand-over of what %s defines to %s@%s did not finish: %s", database,
                                           owner->user, owner->host, remade.whole));
  }
  // Nothing that still runs as the loading login makes another object
  // once it holds no right here.
  if (base::Error err = dbserver::engineGuardedExec("REVOKE ALL PRIVILEGES ON " + dbserver::sqlGrantDB(database) +
                                                    ".* FROM " + sqlStr(loader) + "@'localhost';"))
    out.warnings.push_back(base::Sprintf("the loading login of %s kept its rights there: %s", database,
                                         textfmt::firstLine(err.Message())));
  auto after = objectsIn(database);
  if (!after) {
    out.warnings.push_back(base::Sprintf("the definers of %s were not read again after its load: %s", database,
                                         textfmt::firstLine(after.error().Message())));
  } else {
    if (recount) out.handed = 0;
    for (const definedObject& o : *after) {
      if (recount && o.definer == owner->user + "@" + owner->host &&
          std::ranges::any_of(loaded, [&](const definedObject& l) { return key(l) == key(o); }))
        out.handed++;
      if (accountsDefiner(database, o.definer) || std::ranges::find(leftOut, key(o)) != leftOut.end()) continue;
      if (!owner && o.definer == definer) continue;  // named above
      leaveOut(o, base::Sprintf("it is defined by %s, not by a login of the account's", o.definer));
    }
  }
  std::vector<std::string> reach = loaderReach(database, loader);
  out.warnings.insert(out.warnings.end(), reach.begin(), reach.end());
  return out;
}

}  // namespace kelvra::db
