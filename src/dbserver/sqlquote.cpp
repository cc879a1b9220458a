/*
 * Writes values and names into MariaDB/MySQL statement text and takes the client's batch output
 * apart again. The writers copy their input byte by byte and hold no state, so each call stands
 * alone. On the reading side splitRows hands its lines to splitFields, and unescapeField has to
 * run after both: it turns escaped tabs and newlines into real ones, which a later split would
 * take for separators.
 */
#include "dbserver/sqlquote.hpp"

#include "base/utf8.hpp"

namespace kelvra::dbserver {

std::string sqlStr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    if (c == '\0') continue;
    if (c == '\\') out += '\\';
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string sqlIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::optional<std::string> sqlIdentUTF8(std::string_view name) {
  // NUL is valid UTF-8, so it needs a check of its own; sqlIdent would copy it through.
  if (name.empty() || name.find('\0') != std::string_view::npos || !base::utf8::Valid(name)) return std::nullopt;
  return sqlIdent(name);
}

std::string sqlHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "X'";
  out.reserve(bytes.size() * 2 + 3);
  // The unsigned type keeps both table indexes within 0 to 15: byte 0xE9 gives "E9", while a
  // negative char shifted right would index before the table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out + "'";
}

std::string grantPattern(std::string_view database) {
  std::string out;
  out.reserve(database.size() + 8);
  for (char c : database) {
    if (c == '`') out += '`';
    if (c == '\\' || c == '_' || c == '%') out += '\\';
    out += c;
  }
  return out;
}

std::string sqlGrantDB(std::string_view database) { return "`" + grantPattern(database) + "`"; }

std::string sqlGrantStored(std::string_view database) {
  std::string out = "'";
  for (char c : database) {
    if (c == '\0') continue;
    if (c == '\'') out += '\'';
    if (c == '_' || c == '%') out += '\\';
    if (c == '\\') out += "\\\\\\";  // four: the stored two, under the default mode
    out += c;
  }
  return out + "'";
}

std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> row;
  for (size_t at = 0;;) {
    size_t tab = line.find('\t', at);
    // "a", tab, tab, "b" gives three fields, the middle one empty.
    row.emplace_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) return row;
    at = tab + 1;
  }
}

std::vector<std::vector<std::string>> splitRows(std::string_view out) {
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  std::vector<std::vector<std::string>> rows;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (!line.empty()) rows.push_back(splitFields(line));
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return rows;
}

std::string unescapeField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); i++) {
    // A backslash at the very end has no partner and is kept. The single pass consumes escapes in
    // pairs, so an escaped backslash followed by "t" comes out as a backslash and a "t", not as a
    // tab.
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    char c = field[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == '0' ? '\0' : c;
  }
  return out;
}

}  // namespace kelvra::dbserver
