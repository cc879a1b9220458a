// Writing values and names into MariaDB/MySQL statement text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::dbserver {

// The text as a string literal: backslashes doubled, NUL bytes dropped and
// every single quote doubled, the whole between single quotes. A doubled
// quote stands for one quote whether or not the server's sql_mode holds
// NO_BACKSLASH_ESCAPES, so the literal ends at its closing quote in both
// modes (a backslash-escaped quote would end it early under that mode).
std::string sqlStr(std::string_view s);

// The name as an identifier: between backquotes, every inner backquote doubled.
std::string sqlIdent(std::string_view name);

// A name an account or an archive chose, as an identifier of root's
// utf8mb4 session (dbserver/socket.hpp): sqlIdent of a name that is UTF-8
// text without NUL, in which no byte of a character is a backquote, so the
// server and the client both read it to its closing quote. Nothing for any
// other name: read in another character set (gbk, big5, sjis, cp932 take
// a backquote or a backslash as the second byte of a character) it could
// end anywhere.
std::optional<std::string> sqlIdentUTF8(std::string_view name);

// The bytes as a hexadecimal literal, X'…': data whatever the session's
// character set and sql_mode.
std::string sqlHex(std::string_view bytes);

// A database name as the pattern of a database-level grant that matches
// that database alone: every backslash, "_" and "%" gets a backslash before
// it (the engine reads a bare "_" or "%" in `GRANT ... ON <db>.*` as a
// wildcard, so `ali_e_wp` would also match `alice_wp`), every backquote is
// doubled. The text goes between backquotes.
std::string grantPattern(std::string_view database);
// The backquoted grantPattern: the database part of `GRANT|REVOKE ... ON <here>.*`.
std::string sqlGrantDB(std::string_view database);
// That pattern as the engine stores it in mysql.db (backslashes kept,
// backquotes single), as a string literal. A backslash before "_" or "%" is
// written as it stands: the engine keeps both characters of those two
// escapes whether or not NO_BACKSLASH_ESCAPES is set. (A name holding a
// backslash is written for the default mode.)
std::string sqlGrantStored(std::string_view database);
// One line of that output split at every tab (so empty fields stay).
std::vector<std::string> splitFields(std::string_view line);

// The client's batch output (-N -B) as rows: trailing newlines cut, the rest
// split at newlines, empty lines dropped, each line split at every tab (so a
// row has at least one field and empty fields stay).
std::vector<std::vector<std::string>> splitRows(std::string_view out);

// One field of that output with the client's escapes undone: "\\\\", "\\t",
// "\\n" and "\\0" become a backslash, a tab, a newline and a NUL.
std::string unescapeField(std::string_view field);

}  // namespace kelvra::dbserver
