// The definer of what a load made: triggers, views, routines and events
// run with the rights of the login that defined them, and fail for every
// caller once that login is gone. A dump an account hands over loads
// through a throw-away login limited to one database (db import's
// kelvra_imp_…, a restore's kelvra_rst_…), and its own DEFINER clauses are
// taken out, so each object it makes is defined by that login. Before the
// login is dropped, each such object is handed to the account's own login
// that owns the database: made again from the server's own text of it
// (SHOW CREATE), nothing changed but its definer, by the loading login
// given the right to name another definer (MariaDB's SET USER, MySQL's
// SET_USER_ID). That text is one statement the server already took from
// the same login. Root reads it, and the loading login makes it again, in
// utf8mb4 whatever character set the object was made in (a name made in a
// gbk session must not end root's quote), with the client's commands off;
// the text is taken only when converted back it is the stored one byte for
// byte. An object whose text cannot be handed over (it names a definer
// anywhere past its head, or does not come through whole) is dropped and
// named, never left to the loading login that is about to go; where the
// account has no login holding the database, what the dump defined stays
// the loading login's, and a warning names it.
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
// `loader`@localhost (whose password is `password`) handed to the owning
// login (owningLogin of `candidates`).
definerHandover handObjectsOver(std::string_view database, std::string_view loader, std::string_view password,
                                const std::vector<dbLogin>& candidates = {});

// The statement that makes `object` again defined by `owner`, from the
// server's own text of it defined by `loader`@localhost: "CREATE OR
// REPLACE" (or the bare CREATE where the engine has no such form, `orReplace`
// false), its algorithm, the new definer, its SQL SECURITY and the rest as
// it stands. Nothing when the text does not begin as the server writes it,
// or names a definer past its head.
std::optional<std::string> redefined(std::string_view text, std::string_view loader, const dbLogin& owner,
                                     bool orReplace);

}  // namespace kelvra::db
