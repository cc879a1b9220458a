// The definer of what a load made: triggers, views, routines and events
// run with the rights of the login that defined them, and fail for every
// caller once that login is gone. A dump an account hands over loads
// through a throw-away login limited to one database (db import's
// kelvra_imp_…, a restore's kelvra_rst_…), and its own DEFINER clauses are
// taken out, so each object it makes is first defined by that login, which
// holds nothing beyond that database and never more. Each such object is
// then handed to the account's own login that owns the database: made again
// by root from the server's own text of it (SHOW CREATE, read in utf8mb4
// and checked to be the stored text byte for byte), nothing changed but its
// definer and an IF NOT EXISTS that OR REPLACE cannot stand beside. Root's
// client never reads that text as statements: it travels as hexadecimal
// literals that the server joins and prepares, and a prepared statement is
// exactly one statement, so nothing of her text can run in root's session
// but the one CREATE. An object whose text cannot be handed over (it names
// a definer anywhere past its head, does not come through whole, or the
// engine cannot prepare its statement, as MySQL prepares no CREATE TRIGGER,
// PROCEDURE, FUNCTION or EVENT) is taken out and named.
//
// Once every object is handed over, the loading login loses its rights on
// the database, so nothing that still runs as it can make another object,
// and then whatever in the database is defined by anyone but a login of the
// account (an object an older load left to another login, one made by a
// definer of another's meanwhile) is taken out and named. Where the account
// has no login holding the database, what the dump defined stays the
// loading login's (without rights, and gone once that login is), and a
// warning names it. The loading login's reach is checked too: a right
// beyond the database, or a routine or event of its anywhere else, is
// named.
//
// The reads open no other database's tables: a lock an account holds
// elsewhere never holds up this one's load.
//
// Nothing here holds a lock; the caller holds the loading login for the
// call and drops it afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::db {

struct dbLogin {
  std::string user;
  std::string host;
  friend bool operator==(const dbLogin&, const dbLogin&) = default;
};

// The account's own login that owns `database` (named <account>_…, not one
// of the node's): the login named as the database, which db add makes;
// else the first of `candidates` (the logins a restore brings back), the
// one named as the database first; else a login holding rights on exactly
// this database. Nothing when she has none.
std::optional<dbLogin> owningLogin(std::string_view database, const std::vector<dbLogin>& candidates = {});

// What the hand-over did: the objects handed over, and one warning for each
// that was not (and for a database without an owning login).
struct definerHandover {
  std::optional<dbLogin> owner;
  int64_t handed = 0;
  std::vector<std::string> warnings;
  // "N trigger(s), view(s) and routine(s) of <database> are defined by
  // <user>@<host>", or empty when none was handed over.
  std::string Line(std::string_view database) const;
};
// Every trigger, view, routine and event of `database` defined by
// `loader`@localhost handed to the owning login (owningLogin of
// `candidates`); then the loader's rights on the database revoked, and
// every object there not defined by a login of the account taken out.
definerHandover handObjectsOver(std::string_view database, std::string_view loader,
                                const std::vector<dbLogin>& candidates = {});

// Whether `definer` ("user@host", as the server shows it) is a login of the
// account that `database` is named for: <account>_…, not one of the node's.
bool accountsDefiner(std::string_view database, std::string_view definer);

// The statement that makes `object` again defined by `owner`, from the
// server's own text of it defined by `loader`@localhost: "CREATE OR
// REPLACE" (or the bare CREATE where the engine has no such form, `orReplace`
// false), its algorithm, the new definer, its SQL SECURITY and the rest as
// it stands, less an IF NOT EXISTS after the object's kind. Nothing when the
// text does not begin as the server writes it, or names a definer past its
// head.
std::optional<std::string> redefined(std::string_view text, std::string_view loader, const dbLogin& owner,
                                     bool orReplace);

}  // namespace kelvra::db
