// The users of the node's key-value store (Valkey, or Redis where the
// distribution has no Valkey) and how each logs in. Once the object cache
// step has put the store's access list in force, a connection that does not
// log in may do nothing, and every user reaches only its own keys:
//  - kNodeUser, kelvctl itself: every key and command;
//  - kFilterUser, the spam filter: Rspamd 3.4 logs in with a password
//    alone, which is the store's "default" user;
//  - one user per hosting account, named as the account, for its sites'
//    object caches: keys "<account>:*" only.
// Their secrets live in /etc/kelvra/secrets/object-cache/<user>.pass (0600),
// made by the first that needs one; the access list holds only their hashes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "resp/resp.hpp"

namespace kelvra::resp {

inline constexpr const char* kNodeUser = "kelvra-node";
inline constexpr const char* kFilterUser = "default";
inline constexpr const char* kSecretDir = "/etc/kelvra/secrets/object-cache";
// Where the node's store listens: on this socket and on no TCP port, in a
// directory of /run that only the store's user, the spam filter's group and
// root enter. Any local user may bind a free loopback port while the store
// restarts; nobody but root makes a name in /run.
inline constexpr const char* kStoreDir = "/run/kelvra-store";
inline constexpr const char* kStoreSocket = "/run/kelvra-store/store.sock";
// The users the store's servers run as: a connection answered by anyone
// else (or root) is handed no secret.
inline constexpr const char* kStoreUsers[] = {"redis", "valkey"};
// An account's login (address, user, password, key prefix) as an INI file
// below its home, the account's own with mode 0600.
inline constexpr const char* kAccountLoginFile = ".config/kelvra/object-cache.ini";
// Where each account's own object cache (a server of its own, not the
// node's store) keeps its socket: <kAccountCacheRun>/<account>/cache.sock.
inline constexpr const char* kAccountCacheRun = "/run/kelvra-cache";
std::string accountCacheSocket(std::string_view account);

// /etc/kelvra/secrets/object-cache/<user>.pass below the paths root; "" for
// a name that cannot key a file (empty, ".", "..", a slash or a NUL).
std::string userSecretPath(std::string_view user);
// The user's secret, made (24 random letters and digits) when it is missing.
base::Result<std::string> userSecret(std::string_view user);
// The user's secret when it was ever made, "" when not (the store then runs
// without an access list of ours, as the distribution ships it).
std::string existingUserSecret(std::string_view user);

// Dials `address` (kStoreSocket, or host:port) and logs in as `user` when
// that user has a secret, once the answering socket is seen to belong to
// root or to a store user; anyone else's fails the dial unanswered. A
// server whose access list does not know the user yet (the step that puts it
// in force has not run) keeps the connection as its default user: what that
// may do is then the server's own rule, so nothing is gained by it.
base::Result<std::unique_ptr<Conn>> DialAs(const std::string& address, std::string_view user, base::Duration timeout);

}  // namespace kelvra::resp

namespace kelvra::resp {

// How redis-cli or valkey-cli logs in as `user`: the words for its command
// line (the store's socket and the user's name) and the environment entry
// that carries the secret, which never goes on a command line. Only the
// socket when the user has no secret.
struct CLILogin {
  std::vector<std::string> args;
  std::vector<std::string> env;
};
CLILogin cliLogin(std::string_view user);
// Runs the store's command-line client as kelvctl's user with `args`, feeding
// `input` on standard input when it is set; standard output untrimmed, or
// "<program>: <run error>\n<standard error>".
base::Result<std::string> RunCLI(const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::string_view>& input = std::nullopt);

}  // namespace kelvra::resp
