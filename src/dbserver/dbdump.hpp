// Databases dumped by root one at a time and loaded back: the node
// snapshot's dumps and their restore, the engine switch and the account
// archives.
//
// A dump holds one database, so whatever one of them holds costs that
// database only. The dump program writes the tables and their rows; every
// trigger, routine, event and view of a database but the mysql schema is
// written by the node from the server's own text of it (SHOW CREATE, in
// utf8mb4, under a delimiter the node chooses: dbobjects.hpp), never in the
// dump program's executable comments, whose end a comment in her body can
// move for the client and not for the server; an object that cannot be so
// written is left out and named. A run of the dump program has a bound in
// time and in output (dumpBounds): past it the run is ended and that
// database not taken.
//
// Who loads a dump is dbload.hpp's rule: root's client only what the node
// itself wrote. Root's client reads the dump as the server does, with its
// own commands off: --sandbox (MySQL's --commands=OFF, and a client with
// neither is not used), --local-infile=0 and --binary-mode, MariaDB's own
// sandbox line kept at the dump's head; a dump line that would switch the
// session to a character set whose characters can end in `\` or a
// backquote stops the load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"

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
// with CREATE DATABASE and USE at its head and CHECK constraints off for
// its rows. The whole of it, its objects read in one pass, keeps one
// deadline (dumpBounds); past it the dump is ended, its error saying which
// bound.
//
// `as` may run its programs in `cgroups` (an account's slice), and may make
// it a dump of no database (`unnamed`: no CREATE DATABASE or USE at its
// head, and the views' texts name its own tables without it), which loads
// into whichever database its reader is in: an account's own export.
struct dumpAs {
  std::vector<std::string> cgroups;
  bool unnamed = false;
};
dumpedDatabase dumpDatabase(std::string_view database, const std::string& file, const dumpAs& as = {});

// The bound of one run of the dump program: `time` plus a second for each
// `bytesPerSecond` of what the database's tables hold, at most `idle`
// without a byte of output, and at most `output` bytes plus `outputPerByte`
// for each byte its tables hold. A database's own objects can make the
// program loop (MariaDB 10.11's dump of an event whose body holds ";;"), and
// her session can hold a lock its read waits for: neither holds up the
// node's other dumps for long.
//
// A load of a dump has `loadTime` plus the same second per `bytesPerSecond`
// of the dump itself: a dump of kilobytes loads within a minute or is
// ended, whatever her columns or her triggers make the server do.
struct dumpBounds {
  base::Duration time{30LL * 60 * 1000000000};
  base::Duration loadTime{60LL * 1000000000};
  int64_t bytesPerSecond = 1 << 20;
  base::Duration idle{10LL * 60 * 1000000000};
  int64_t output = int64_t{256} << 20;
  int64_t outputPerByte = 4;
};
// Tests only: the bounds of the runs that start while set; the shipped
// program keeps the defaults.
void SetDumpBoundsForTesting(const dumpBounds& bounds);

// The bound of one run of the dump program over `database`, from what its
// tables hold as the server counts them: how long it may run, how long
// without output, and how many bytes it may write. Every dump of a
// database an account can write to keeps it, whoever asked for the dump.
struct dumpLimit {
  base::Duration time;
  base::Duration idle;
  int64_t output = 0;
};
base::Result<dumpLimit> dumpLimitOf(std::string_view database);
// The bound of one load of a dump of `bytes`: dumpBounds' loadTime and a
// second for each bytesPerSecond of the dump, the idle and output bounds of
// a dump of its size.
dumpLimit loadLimitOf(int64_t bytes);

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
// The dump `file` of `database` into the running `engine`, by the client
// dbload.hpp names: root's (loadDump) for the node's own, else the login
// limited to the database (limitedLoad), fed line by line as loadDump
// feeds root's, and checked for what changed outside the database
// (outsideOf: named in `warnings`). Such a load keeps loadLimitOf the
// dump's size: past it the feed stops, every session in the database but
// root's is ended (the loading one with it, and the statement it ran), and
// the load fails "its load was ended, not done within …" whatever the
// loader answered. Returns the number of rewritten lines.
base::Result<int64_t> loadDatabaseDump(const opreg::Ctx& ctx, const std::string& database, const std::string& file,
                                       std::string_view engine, std::vector<std::string>& warnings);
// One dump line as loadDump passes it on: nullopt when it is dropped; the
// flag tells whether a collation was rewritten.
std::optional<std::string> loadDumpLine(std::string_view line, bool toMySQL, bool& rewritten);

}  // namespace kelvra::dbserver
