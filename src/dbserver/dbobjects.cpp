/*
 * Lists a database's triggers, routines, events and views, reads each one's SHOW CREATE text, and
 * turns that text into a client script that makes the object again. The listing gives kind, name
 * and character set, which the batch reader uses to fetch every text in one client run and to test
 * that utf8mb4 lost nothing. An object that fails a test carries its reason instead of fields,
 * while a run that is ended fails the whole call. Script building then takes the fields, restores
 * the session recorded with the object, and wraps the statement in a random delimiter.
 */
#include "dbserver/dbobjects.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "sys/randhex.hpp"

namespace kelvra::dbserver {

// Case is folded first, so GBK matches gbk. In these sets a later byte of a character can equal an
// ASCII one: in sjis the bytes 95 5C are one character, yet a bytewise reader sees a backslash in
// it.
bool splitProneCharset(std::string_view charset) {
  const std::string cs = base::ascii::ToLower(charset);
  for (std::string_view prone : {"big5", "cp932", "gbk", "gb18030", "sjis"})
    if (cs == prone) return true;
  return false;
}

// Triggers of one table, timing and event come in ACTION_ORDER, so remaking them in list order
// keeps the order they fire in. Names arrive escaped by the client and are unescaped before use.
base::Result<std::vector<dbObject>> objectsOf(std::string_view database, const engineBound& bound) {
  const std::string db = sqlStr(database);
  auto rows = engineGuardedRows(
      "SELECT 'TRIGGER', TRIGGER_NAME, CHARACTER_SET_CLIENT FROM information_schema.TRIGGERS WHERE "
      "EVENT_OBJECT_SCHEMA=" + db + " ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER;\n"
      "SELECT ROUTINE_TYPE, ROUTINE_NAME, CHARACTER_SET_CLIENT FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA=" +
      db + " AND ROUTINE_TYPE IN ('PROCEDURE', 'FUNCTION', 'PACKAGE', 'PACKAGE BODY') ORDER BY ROUTINE_NAME, "
      "ROUTINE_TYPE;\n"
      "SELECT 'EVENT', EVENT_NAME, CHARACTER_SET_CLIENT FROM information_schema.EVENTS WHERE EVENT_SCHEMA=" + db +
      " ORDER BY EVENT_NAME;\n"
      "SELECT 'VIEW', TABLE_NAME, CHARACTER_SET_CLIENT FROM information_schema.VIEWS WHERE TABLE_SCHEMA=" + db +
      " ORDER BY TABLE_NAME;", bound);
  if (!rows) return base::Fail(rows.error());
  std::vector<dbObject> out;
  for (const std::vector<std::string>& r : *rows)
    if (r.size() == 3) out.push_back({r[0], unescapeField(r[1]), unescapeField(r[2])});
  return out;
}

base::Result<std::vector<dbObject>> objectsOf(std::string_view database) {
  return objectsOf(database, defaultEngineBound());
}

std::string objectWord(const dbObject& o) {
  return o.kind == "TRIGGER" ? "trigger" : o.kind == "VIEW" ? "view" : o.kind == "EVENT" ? "event"
         : o.kind == "FUNCTION" ? "function" : o.kind == "PACKAGE" ? "package"
         : o.kind == "PACKAGE BODY" ? "package body" : "procedure";
}

// The prefix covers both PACKAGE and PACKAGE BODY. The mode lasts for the session, so statements
// that follow the DROP run under it too.
std::string dropMode(std::string_view kind) {
  return kind.starts_with("PACKAGE") ? "SET SESSION sql_mode='ORACLE';\n" : "";
}

// Index of the statement in a SHOW CREATE row. An event has its name, sql_mode and time zone
// before it, a trigger or routine its name and sql_mode, a view only its name. The client
// character set and connection collation follow at +1 and +2.
size_t createColumn(const dbObject& o) { return o.kind == "VIEW" ? 1 : o.kind == "EVENT" ? 3 : 2; }

// Guards words that go into SQL unquoted. Empty passes only as a list, because an sql_mode may be
// empty but a character set or collation may not.
bool plainSQLName(std::string_view s, bool list) {
  if (s.empty()) return list;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (list && c == ',');
  });
}

namespace {

// The character sets whose stored text is utf8mb4's bytes as they stand.
bool utf8Charset(std::string_view charset) {
  const std::string cs = base::ascii::ToLower(charset);
  return cs == "utf8mb4" || cs == "utf8mb3" || cs == "utf8";
}

}  // namespace

base::Result<std::vector<shownObject>> shownCreates(std::string_view database, const std::vector<dbObject>& objects,
                                                    const engineBound& bound, bool inDatabase) {
  // Results keep the index of their object, and the marks and groups below rely on it. An empty
  // `why` at the end means `fields` can be used.
  std::vector<shownObject> out(objects.size());
  if (objects.empty()) return out;
  // Each object's rows follow a row of this run's own mark and its number:
  // the client writes a field's tab and newline escaped, so no text of hers
  // makes a row of two fields that begins with the mark.
  const std::string mark = "kv" + sys::randHex(8);
  std::string script;
  for (size_t i = 0; i < objects.size(); i++) {
    const dbObject& o = objects[i];
    const auto db = sqlIdentUTF8(database), name = sqlIdentUTF8(o.name);
    if (!db || !name) {
      out[i].why = "its name is not UTF-8 text";
      continue;
    }
    if (!plainSQLName(o.charset)) {
      out[i].why = base::Sprintf("its character set %q is not one the node sets", o.charset);
      continue;
    }
    const std::string show = "SHOW CREATE " + o.kind + " " + *db + "." + *name + ";\n";
    script += base::Sprintf("SELECT '%s', %d;\n", mark, static_cast<int64_t>(i)) + show;
    if (o.kind == "VIEW") script += "SHOW WARNINGS;\n";
    // The second SHOW returns the text unconverted, for comparison with the first. Results go back
    // to utf8mb4 so the next object's first SHOW is converted again.
    script += "SET character_set_results=binary;\n" + show + "SET character_set_results=utf8mb4;\n";
  }
  if (script.empty()) return out;
  // With the database current, the server writes a view's tables in it without the database name.
  if (inDatabase) {
    const auto db = sqlIdentUTF8(database);
    if (!db) return base::Fail(base::Errorf("its name is not UTF-8 text"));
    script = "USE " + *db + ";\n" + script;
  }
  guardedBatch batch = engineGuardedBatch(script, bound);
  if (batch.ended) return base::Fail(batch.err);
  // An error after some rows does not fail the call: objects already answered are kept, and those
  // without their rows get a reason below.
  if (batch.err && batch.rows.empty()) return base::Fail(batch.err);
  // The rows of each object: its row in utf8mb4, the warnings of a view,
  // its row as stored.
  std::vector<std::vector<std::vector<std::string>>> groups(objects.size());
  std::optional<size_t> at;
  for (std::vector<std::string>& r : batch.rows) {
    if (r.size() == 2 && r[0] == mark) {
      const size_t i = static_cast<size_t>(std::strtoull(r[1].c_str(), nullptr, 10));
      at = i < objects.size() ? std::optional<size_t>(i) : std::nullopt;
      continue;
    }
    if (at) groups[*at].push_back(std::move(r));
  }
  std::string check;  // the texts the server compares for the node
  std::vector<size_t> checked;
  std::vector<std::string> stored(objects.size());
  for (size_t i = 0; i < objects.size(); i++) {
    const dbObject& o = objects[i];
    shownObject& s = out[i];
    if (!s.why.empty()) continue;
    const size_t text = createColumn(o);
    std::vector<const std::vector<std::string>*> rows;
    for (const std::vector<std::string>& r : groups[i]) {
      // A warning row has three fields, level, code and message, and a view's own row has more, so
      // size tells them apart.
      if (o.kind == "VIEW" && r.size() == 3) {
        if (r[1] == "1356" && s.broken.empty()) s.broken = unescapeField(r[2]);
        continue;
      }
      rows.push_back(&r);
    }
    // The first row must reach the collation, so an event (text at 3) needs six fields; the stored
    // row need only reach the text.
    if (rows.size() != 2 || rows[0]->size() < text + 3 || rows[1]->size() < text + 1) {
      s.why = "the server shows no statement of it";
      // The client's error is this object's when it is the only one.
      if (batch.err && objects.size() == 1) s.why += ": " + clientErrorLine(batch.err.Message());
      continue;
    }
    s.fields = *rows[0];
    for (std::string& v : s.fields) v = unescapeField(v);
    stored[i] = unescapeField((*rows[1])[text]);
    // Equal bytes need no further test. In a utf8 set the two must match as they stand, so a
    // difference there is already a loss.
    if (s.fields[text] == stored[i] || utf8Charset(o.charset)) {
      if (s.fields[text] != stored[i]) {
        s.why = base::Sprintf("its text in %s does not come through whole in utf8mb4", o.charset);
        s.fields.clear();
      }
      continue;
    }
    // The server converts the utf8mb4 text back and compares it with the stored bytes. A latin1 é,
    // stored as E9 and shown as C3A9, returns to E9 and passes; a character replaced by "?"
    // returns as 3F and fails.
    check += base::Sprintf("SELECT '%s', %d, CAST(CONVERT(_utf8mb4 %s USING %s) AS BINARY) = %s;\n", mark,
                           static_cast<int64_t>(i), sqlHex(s.fields[text]), o.charset, sqlHex(stored[i]));
    checked.push_back(i);
  }
  if (!check.empty()) {
    guardedBatch same = engineGuardedBatch(check, bound);
    if (same.ended) return base::Fail(same.err);
    // Starts false, so an object whose comparison got no answer is left out too.
    std::vector<bool> whole(objects.size(), false);
    for (const std::vector<std::string>& r : same.rows)
      if (r.size() == 3 && r[0] == mark && r[2] == "1") {
        const size_t i = static_cast<size_t>(std::strtoull(r[1].c_str(), nullptr, 10));
        if (i < whole.size()) whole[i] = true;
      }
    for (size_t i : checked)
      if (!whole[i]) {
        out[i].why = base::Sprintf("its text in %s does not come through whole in utf8mb4", objects[i].charset);
        out[i].fields.clear();
      }
  }
  return out;
}

base::Result<std::vector<std::string>> shownCreate(std::string_view database, const dbObject& o) {
  auto shown = shownCreates(database, {o}, defaultEngineBound());
  if (!shown) return base::Fail(shown.error());
  shownObject& s = shown->front();
  if (!s.why.empty()) return base::Fail(base::New(s.why));
  return std::move(s.fields);
}

base::Result<std::string> remakeScript(std::string_view database, const dbObject& o, const statementEdit& edit,
                                       bool dropFirst) {
  auto shown = shownCreate(database, o);
  if (!shown) return base::Fail(shown.error());
  return scriptFrom(o, *shown, edit, dropFirst);
}

// Row layout is as createColumn gives it. A view's row has no sql_mode (its field 1 is the
// statement), so the mode is set empty for it.
base::Result<std::string> sessionOf(const dbObject& o, const std::vector<std::string>& f) {
  const size_t text = createColumn(o);
  if (f.size() < text + 3) return base::Fail(base::Errorf("the server shows no statement of it"));
  const std::string& collation = f[text + 2];
  const std::string mode = o.kind == "VIEW" ? "" : f[1];
  if (!plainSQLName(collation) || !plainSQLName(mode, true))
    return base::Fail(base::Errorf("its session (%s, %s) is not one the node sets", o.charset, collation));
  // SET NAMES also resets collation_connection, so the object's collation must come after it.
  std::string session = "SET NAMES utf8mb4;\nSET collation_connection=" + collation + ";\nSET SESSION sql_mode=" +
                        sqlStr(mode) + ";\n";
  if (o.kind == "EVENT") session += "SET SESSION time_zone=" + sqlStr(f[2]) + ";\n";
  return session;
}

// The script has no USE and its DROP names no database, so it must run with the intended one
// current. An empty `edit` leaves the statement as shown; one that returns nothing stops the
// script.
base::Result<std::string> scriptFrom(const dbObject& o, const std::vector<std::string>& f, const statementEdit& edit,
                                     bool dropFirst) {
  auto session = sessionOf(o, f);
  if (!session) return base::Fail(session.error());
  std::optional<std::string> statement = edit ? edit(f[createColumn(o)]) : f[createColumn(o)];
  if (!statement) return base::Fail(base::Errorf("its statement names a definer of its own"));
  // The client keeps 15 bytes of a delimiter.
  const std::string delimiter = "$$kv" + sys::randHex(4) + "$$";
  // The client would end the statement at that point and send the remainder as another. Each call
  // draws a new delimiter.
  if (statement->find(delimiter) != std::string::npos)
    return base::Fail(base::Errorf("its statement holds the delimiter"));
  // Semicolons inside a body no longer end the statement, and the last line restores ";" for
  // whatever follows.
  std::string script = *session + "DELIMITER " + delimiter + "\n";
  if (dropFirst) script += "DROP " + o.kind + " IF EXISTS " + sqlIdent(o.name) + delimiter + "\n";
  script += *statement + delimiter + "\nDELIMITER ;\n";
  return script;
}

}  // namespace kelvra::dbserver
