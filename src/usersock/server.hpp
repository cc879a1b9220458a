// The account socket: `kelvctl user serve` answers hosting-account users on
// a local unix socket (default /run/kelvra/user.sock, mode 0666).
//
// Every connection is identified once, when it is accepted, from the
// kernel's peer credentials: root (actor "root", no role) may run every
// operation unscoped; the unix user of a hosting account (actor
// "user:<name>", role "user") only the operations that list the role
// "user", with its `account` parameter confined to what it may reach and,
// when it names none, set to its own (scopeParams); anybody else is refused
// on every request. Reads answer at once; mutations
// become tasks of this server's own runner over the shared task directory.
//
// Routes: "POST /call" ({"op", "params"}) and "GET /task/{id}[?since=N]".
//
// Limits: 512 connections at once, 32 per peer user id (more are answered
// 503 and closed), 10 s for a request head (the first one counted from the
// connect), 120 s idle between kept-alive requests, 30 s for a client to
// take what it was sent (one that leaves its answers unread is let go then);
// `user serve` ignores SIGPIPE.
//
// Threads: the HTTP server serves each connection on its own thread; the
// configuration and handler are fixed before Serve and only read afterwards.
// The shutdown thread of `userServe` runs once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/handler.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "cli/stdin.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/stream.hpp"
#include "opreg/op.hpp"

namespace kelvra::usersock {

// Who is at the other end of one connection, fixed when it was accepted.
struct peer {
  uid_t UID = 0;
  std::string Actor;
  std::string Role;
};

struct Identity {
  std::string Actor;
  std::string Role;
};

using IdentifyFn = std::function<base::Result<Identity>(uid_t uid)>;

// The scope step of an account user's call: given the operation and the
// parameters as texts keyed by JSON name (with the set of names given), it
// refuses what reaches outside the caller or completes the parameters in
// place.
using ScopeFn = std::function<base::Error(const std::string& actor, const opreg::Op& op, cli::Values& params,
                                          cli::Given& given)>;

struct LocalServerConfig {
  std::string Path;
  IdentifyFn Identify;
  ScopeFn Scope;
};

class LocalServer {
 public:
  ~LocalServer();
  // Listens on the configured path; nil after Shutdown.
  base::Error Serve();
  // Drains the runner (up to 30 s), stops the HTTP server within `ctx` and
  // removes the socket file.
  base::Error Shutdown(const base::Context& ctx);

  // One request, as the HTTP server hands it over (tests drive it directly).
  void serve(http::Request& r, http::ResponseWriter& w) const { router_->Serve(r, w); }
  void call(http::Request& r, http::ResponseWriter& w) const;
  void taskState(http::Request& r, http::ResponseWriter& w) const;

 private:
  friend base::Result<std::unique_ptr<LocalServer>> NewLocalServer(LocalServerConfig cfg, api::Handler handler);
  LocalServer() = default;

  LocalServerConfig cfg_;
  api::Handler handler_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> http_;
  std::unique_ptr<http::Listener> ln_;
};

base::Result<std::unique_ptr<LocalServer>> NewLocalServer(LocalServerConfig cfg, api::Handler handler);

// The identity of a connection's peer: root, an account user, or an error.
base::Result<Identity> identifyAccountPeer(uid_t uid);
// The peer of a stream; an error for a stream without unix credentials.
base::Result<peer> peerOf(const http::Stream& conn, const IdentifyFn& identify);
// The peer attached to a request's connection, when it has one.
const peer* peerFrom(const http::Request& r);

// The scope step of the socket, the one place that confines an account
// user's parameters. An operation that takes an `account` gets the caller's
// own account when none is named (absent, empty or blank), so no handler
// ever sees an account user's call without one; a named account (trimmed)
// must be a valid account name the actor reaches (its own, or as a reseller
// one it owns), checked before any record loads. Other operations' parameters
// pass unchanged. An actor "user:" without a valid name is refused.
base::Error scopeParams(const std::string& actor, const opreg::Op& op, cli::Values& params, cli::Given& given);

// The built-in command `user` (the words after it).
base::Error cmdUser(const std::vector<std::string>& args);
// `user serve` (the words after it).
base::Error userServe(const std::vector<std::string>& args);

}  // namespace kelvra::usersock
