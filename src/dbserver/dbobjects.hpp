// A database's triggers, routines, events and views as the server keeps
// them, MariaDB's packages and package bodies among the routines: which
// there are, the character set each was made in, and the server's own text
// of one read in utf8mb4.
//
// A text made in big5, cp932, gbk, gb18030 or sjis can hold a character
// whose second byte is `\` or a backquote: read by a client in utf8mb4 that
// byte escapes a quote or ends a name the server reads as part of the
// character, so the client and the server split the same bytes into
// different statements. Root's client reads only utf8mb4; such an object
// reaches it remade in utf8mb4 (shownCreate), never as its stored bytes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "dbserver/socket.hpp"

namespace kelvra::dbserver {

// Whether a text in `charset` can hide `\` or a backquote in a character.
bool splitProneCharset(std::string_view charset);

struct dbObject {
  std::string kind;  // TRIGGER, PROCEDURE, FUNCTION, PACKAGE, PACKAGE BODY, VIEW or EVENT
  std::string name;
  std::string charset;  // its character_set_client
};

// Every trigger (in the order they fire), routine (a package before its
// body), event and view of `database`, read by root's guarded client in one run within `bound`. Each
// question names the schema by the column the server looks a schema up by
// (a trigger's by the table it is on), so it opens the tables of `database`
// alone: a lock on another database's table holds none of it up.
base::Result<std::vector<dbObject>> objectsOf(std::string_view database, const engineBound& bound);
base::Result<std::vector<dbObject>> objectsOf(std::string_view database);

// "trigger", "view", "event", "function", "procedure", "package" or
// "package body".
std::string objectWord(const dbObject& o);

// The statement that sets the sql_mode a DROP of `kind` is read in, where
// it needs one (MariaDB 10.11 reads DROP PACKAGE [BODY] only under ORACLE),
// else nothing.
std::string dropMode(std::string_view kind);

// The column of SHOW CREATE's row that holds the statement.
size_t createColumn(const dbObject& o);

// Whether `s` is a charset, collation or (with `list`) sql_mode list as the
// server names them.
bool plainSQLName(std::string_view s, bool list = false);

// The server's own text of `o` (SHOW CREATE, run as root): the columns of
// its row in utf8mb4, root's one character set, with its statement checked
// to stand for what the server stored: converted back to the object's own
// character set it is the stored text byte for byte, so nothing of it was
// lost on the way (a byte the object's character set has no character for
// comes through as "?").
base::Result<std::vector<std::string>> shownCreate(std::string_view database, const dbObject& o);

// What one pass over objects gives for one of them: the columns of its
// SHOW CREATE row as shownCreate checks them, or why it gives none; for a
// view that cannot be made again as the server shows it (it reads a table
// or a column that is gone), why.
struct shownObject {
  std::vector<std::string> fields;
  std::string why;
  std::string broken;
};
// shownCreate of every one of `objects` in one pass: one run of root's
// guarded client for all of them, and a second for those whose text in
// their own character set the node cannot compare itself. An error (the
// bound passed, the client failed to start) costs the whole pass; an object
// the server no longer shows costs that object only. With `inDatabase` the
// session's database is `database`, so the server writes the names of its
// own tables and views in a view's text without it.
base::Result<std::vector<shownObject>> shownCreates(std::string_view database, const std::vector<dbObject>& objects,
                                                    const engineBound& bound, bool inDatabase = false);

// The session `o` is made again in, from the columns of its SHOW CREATE
// row, for a client reading utf8mb4: the collation its literals were made
// with, its sql_mode, an event's time zone. A view's sql_mode is none,
// whatever the object before it left: the server writes a view's text to
// be read with no mode that changes how a statement reads (ORACLE would
// read its CONCAT as one that skips a NULL, NO_BACKSLASH_ESCAPES its
// escapes as backslashes). An error names why it cannot be set.
base::Result<std::string> sessionOf(const dbObject& o, const std::vector<std::string>& shown);

// The script that makes `o` again from the server's text of it in its own
// session (sessionOf): DROP … IF EXISTS first where `dropFirst`, in that
// sql_mode too (MariaDB 10.11 reads DROP PACKAGE only under ORACLE, and a
// package's drop takes its body with it), then the statement, each ended
// by a delimiter the statement does not hold, so it reaches the server
// whole. `edit`, when given, makes the statement to write from the
// server's (nothing: it cannot be written, "its statement names a definer
// of its own"). An error names why it cannot be written.
using statementEdit = std::function<std::optional<std::string>(const std::string&)>;
base::Result<std::string> remakeScript(std::string_view database, const dbObject& o, const statementEdit& edit,
                                       bool dropFirst);
// The same script from columns shownCreate(s) read.
base::Result<std::string> scriptFrom(const dbObject& o, const std::vector<std::string>& shown,
                                     const statementEdit& edit, bool dropFirst);

}  // namespace kelvra::dbserver
