// Databases dumped by root one at a time and loaded back by root's client:
// the node snapshot's dumps and their restore, and the engine switch.
//
// One rule holds for every such load: root's client reads the dump as the
// server does, with its own commands off. A dump holds one database, so
// whatever one of them holds costs that database only. Its text is utf8mb4
// throughout: an object made in a character set whose characters can end
// in `\` or a backquote (dbobjects.hpp) is written from the server's own
// text of it in utf8mb4, or left out and named, never as its stored bytes.
// The load runs root's client with --sandbox (MySQL's --commands=OFF, and
// a client with neither is not used), --local-infile=0 and --binary-mode,
// MariaDB's own sandbox line kept at the dump's head; a dump line that
// would switch the session to such a character set stops the load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::dbserver {

// The file that keeps a database's dump: its name with every byte but
// letters, digits and '_' written as %XX, then ".sql".
std::string dumpFileName(std::string_view database);
// The database of such a file name; nothing for any other name.
std::optional<std::string> dumpFileDatabase(std::string_view file);

// Every database of the engine but information_schema, performance_schema,
// sys and mysql, sorted.
base::Result<std::vector<std::string>> engineDatabases();

// What a dump of one database holds.
struct dumpedDatabase {
  base::Error err;                    // the dump program failed: the file holds part of it at most
  std::vector<std::string> leftOut;   // objects not in it, each with why
  std::vector<std::string> remade;    // objects written in utf8mb4 although made in another set
  bool whole() const { return !err && leftOut.empty(); }
  // The first line of what kept it from being whole; empty when it is.
  std::string Why() const;
};
// `database` into `file` (created 0600, or truncated): its definitions,
// rows, triggers, routines, events and views in one consistent snapshot,
// with CREATE DATABASE and USE at its head.
dumpedDatabase dumpDatabase(std::string_view database, const std::string& file);

// The character set a dump line would switch root's session or client to
// (SET NAMES, SET character_set_client, mysqldump's /*!…*/ forms of them,
// the client's charset command) when it is one whose characters can end in
// `\` or a backquote.
std::optional<std::string> proneCharsetLine(std::string_view line);

// Feeds the dump `file` to root's client line by line from a second
// thread, guarded as above. For a MySQL target (`engine` "mysql") MariaDB's
// sandbox line is dropped and its uca1400 collations become the character
// set's _unicode_ci. Returns the number of rewritten lines.
base::Result<int64_t> loadDump(const std::string& file, std::string_view engine);
// One dump line as loadDump passes it on: nullopt when it is dropped; the
// flag tells whether a collation was rewritten.
std::optional<std::string> loadDumpLine(std::string_view line, bool toMySQL, bool& rewritten);

}  // namespace kelvra::dbserver
