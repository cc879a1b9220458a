#include "dbserver/dbobjects.hpp"

#include <algorithm>
#include <cctype>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "sys/randhex.hpp"

namespace kelvra::dbserver {

bool splitProneCharset(std::string_view charset) {
  const std::string cs = base::ascii::ToLower(charset);
  for (std::string_view prone : {"big5", "cp932", "gbk", "gb18030", "sjis"})
    if (cs == prone) return true;
  return false;
}

base::Result<std::vector<dbObject>> objectsOf(std::string_view database) {
  const std::string db = sqlStr(database);
  auto rows = engineGuardedRows(
      "SELECT 'TRIGGER', TRIGGER_NAME, CHARACTER_SET_CLIENT FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=" +
      db + " ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER;\n"
      "SELECT ROUTINE_TYPE, ROUTINE_NAME, CHARACTER_SET_CLIENT FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA=" +
      db + " AND ROUTINE_TYPE IN ('PROCEDURE', 'FUNCTION') ORDER BY ROUTINE_NAME;\n"
      "SELECT 'EVENT', EVENT_NAME, CHARACTER_SET_CLIENT FROM information_schema.EVENTS WHERE EVENT_SCHEMA=" + db +
      " ORDER BY EVENT_NAME;\n"
      "SELECT 'VIEW', TABLE_NAME, CHARACTER_SET_CLIENT FROM information_schema.VIEWS WHERE TABLE_SCHEMA=" + db +
      " ORDER BY TABLE_NAME;");
  if (!rows) return base::Fail(rows.error());
  std::vector<dbObject> out;
  for (const std::vector<std::string>& r : *rows)
    if (r.size() == 3) out.push_back({r[0], unescapeField(r[1]), unescapeField(r[2])});
  return out;
}

std::string objectWord(const dbObject& o) {
  return o.kind == "TRIGGER" ? "trigger" : o.kind == "VIEW" ? "view" : o.kind == "EVENT" ? "event"
         : o.kind == "FUNCTION" ? "function" : "procedure";
}

size_t createColumn(const dbObject& o) { return o.kind == "VIEW" ? 1 : o.kind == "EVENT" ? 3 : 2; }

bool plainSQLName(std::string_view s, bool list) {
  if (s.empty()) return list;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (list && c == ',');
  });
}

base::Result<std::vector<std::string>> shownCreate(std::string_view database, const dbObject& o) {
  const size_t text = createColumn(o);
  const auto db = sqlIdentUTF8(database), name = sqlIdentUTF8(o.name);
  if (!db || !name) return base::Fail(base::Errorf("its name is not UTF-8 text"));
  if (!plainSQLName(o.charset)) return base::Fail(base::Errorf("its character set %q is not one the node sets", o.charset));
  const std::string show = "SHOW CREATE " + o.kind + " " + *db + "." + *name + ";";
  auto rows = engineGuardedRows(show + "\nSET character_set_results=binary;\n" + show);
  if (!rows) return base::Fail(rows.error());
  if (rows->size() != 2 || (*rows)[0].size() < text + 3 || (*rows)[1].size() < text + 1)
    return base::Fail(base::Errorf("the server shows no statement of it"));
  std::vector<std::string> f = (*rows)[0];
  for (std::string& v : f) v = unescapeField(v);
  const std::string stored = unescapeField((*rows)[1][text]);
  auto same = engineGuardedRows("SELECT CAST(CONVERT(_utf8mb4 " + sqlHex(f[text]) + " USING " + o.charset +
                                ") AS BINARY) = " + sqlHex(stored) + ";");
  if (!same) return base::Fail(same.error());
  if (same->size() != 1 || (*same)[0] != std::vector<std::string>{"1"})
    return base::Fail(base::Errorf("its text in %s does not come through whole in utf8mb4", o.charset));
  return f;
}

base::Result<std::string> remakeScript(std::string_view database, const dbObject& o, const statementEdit& edit,
                                       bool dropFirst) {
  auto shown = shownCreate(database, o);
  if (!shown) return base::Fail(shown.error());
  const std::vector<std::string>& f = *shown;
  const size_t text = createColumn(o);
  const std::string& collation = f[text + 2];
  const std::string mode = o.kind == "VIEW" ? "" : f[1];
  if (!plainSQLName(collation) || !plainSQLName(mode, true))
    return base::Fail(base::Errorf("its session (%s, %s) is not one the node sets", o.charset, collation));
  std::optional<std::string> statement = edit ? edit(f[text]) : f[text];
  if (!statement) return base::Fail(base::Errorf("its statement names a definer of its own"));
  // The client keeps 15 bytes of a delimiter.
  const std::string delimiter = "$$kv" + sys::randHex(4) + "$$";
  if (statement->find(delimiter) != std::string::npos)
    return base::Fail(base::Errorf("its statement holds the delimiter"));
  std::string script = "SET NAMES utf8mb4;\nSET collation_connection=" + collation + ";\n";
  if (o.kind != "VIEW") script += "SET SESSION sql_mode=" + sqlStr(mode) + ";\n";
  if (o.kind == "EVENT") script += "SET SESSION time_zone=" + sqlStr(f[2]) + ";\n";
  script += "DELIMITER " + delimiter + "\n";
  if (dropFirst) script += "DROP " + o.kind + " IF EXISTS " + sqlIdent(o.name) + delimiter + "\n";
  script += *statement + delimiter + "\nDELIMITER ;\n";
  return script;
}

}  // namespace kelvra::dbserver
