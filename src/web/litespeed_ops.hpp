// The LiteSpeed operations: the server's status, a one-time sign-on for its
// WebAdmin console (minting the console password when needed, or switching
// the console off), and the purge of one website's LSCache, which account
// users may run for their own websites through the account socket.
//
// The console's state is read from the machine each time: it is on while
// its password list exists, the password file holds a password and lshttpd
// runs. The password lives only in /etc/kelvra/secrets and, hashed, in
// LiteSpeed's password list; it reaches the hashing program through the
// environment, never its arguments.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"
#include "webapps/signon.hpp"

namespace kelvra::web {

inline constexpr std::string_view kLSCacheDir = "/var/lib/kelvra/lscache";
inline constexpr std::string_view kConsolePasswordFile = "/etc/kelvra/secrets/litespeed-console.pass";

struct LiteSpeedConsole {
  bool Enabled = false;
  int64_t Port = 0;
  std::string URL;
  std::string CredentialState;
};
KV_RECORD(LiteSpeedConsole, KV_FIELD(Enabled, R"(json:"enabled")"), KV_FIELD(Port, R"(json:"port")"),
          KV_FIELD(URL, R"(json:"url,omitempty")"), KV_FIELD(CredentialState, R"(json:"credential_state")"));

struct LiteSpeedStatus {
  std::string Node;
  std::string Provider;
  std::string Edition;
  std::string EditionLabel;
  std::string EditionOnDisk;
  std::string Version;
  bool Installed = false;
  bool Running = false;
  LiteSpeedConsole Console;
  bool LSCache = false;
  bool QUIC = false;
  int64_t CacheEntries = 0;
  std::string Detail;
  std::string At;

  std::string Text() const;
};
KV_RECORD(LiteSpeedStatus, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Provider, R"(json:"provider")"),
          KV_FIELD(Edition, R"(json:"edition")"), KV_FIELD(EditionLabel, R"(json:"edition_label")"),
          KV_FIELD(EditionOnDisk, R"(json:"edition_on_disk,omitempty")"), KV_FIELD(Version, R"(json:"version,omitempty")"),
          KV_FIELD(Installed, R"(json:"installed")"), KV_FIELD(Running, R"(json:"running")"),
          KV_FIELD(Console, R"(json:"console")"), KV_FIELD(LSCache, R"(json:"lscache")"), KV_FIELD(QUIC, R"(json:"quic")"),
          KV_FIELD(CacheEntries, R"(json:"cache_entries")"), KV_FIELD(Detail, R"(json:"detail,omitempty")"),
          KV_FIELD(At, R"(json:"at")"));

struct LiteSpeedPurgeResult {
  std::string Domain;
  int64_t Removed = 0;
  int64_t Bytes = 0;
  std::string Scope;
  std::string At;

  std::string Text() const;
};
KV_RECORD(LiteSpeedPurgeResult, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Removed, R"(json:"removed")"),
          KV_FIELD(Bytes, R"(json:"bytes")"), KV_FIELD(Scope, R"(json:"scope")"), KV_FIELD(At, R"(json:"at")"));

struct LiteSpeedStatusParams {};
KV_RECORD(LiteSpeedStatusParams);

struct LiteSpeedConsoleParams {
  bool Reset = false;
  bool Off = false;
};
KV_RECORD(LiteSpeedConsoleParams,
          KV_FIELD(Reset, R"(json:"reset" cli:"reset" default:"false" doc:"Mint a new console password before signing in")"),
          KV_FIELD(Off, R"(json:"off" cli:"off" default:"false" doc:"Turn the WebAdmin console off and forget its password")"));

struct LiteSpeedPurgeParams {
  std::string Domain;
  std::string Account;
};
KV_RECORD(LiteSpeedPurgeParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Website whose cache to purge")"),
          KV_FIELD(Account, R"(json:"account" cli:"account" default:"" validate:"username" doc:"Refuse a website that is not this account's")"));

// The status of the node given, read from the machine.
LiteSpeedStatus litespeedStatusOf(const state::NodeState& node);
LiteSpeedConsole litespeedConsoleState(const state::NodeState& node);

// The stored console password, or (with reset, or when none is stored) a
// new one written to the password file and, hashed, to the password list.
base::Result<std::string> ensureLiteSpeedConsolePassword(opreg::Ctx& ctx, bool reset);
// The MD5-crypt hash: LiteSpeed's own PHP with the fixed salt, else openssl.
base::Result<std::string> litespeedPasswordHash(const std::string& password);

// Files and bytes below a path, no link followed; a missing path is nothing.
struct treeCount {
  int64_t files = 0;
  int64_t bytes = 0;
};
treeCount countCacheFiles(const std::string& path);
// Removes the tree when it holds a file; what it removed (nothing when the
// removal failed).
treeCount removeTree(const std::string& path);

base::Result<LiteSpeedStatus> litespeedStatus(opreg::Ctx& ctx, const LiteSpeedStatusParams& p);
base::Result<webapps::SignonTicket> litespeedConsole(opreg::Ctx& ctx, const LiteSpeedConsoleParams& p);
base::Result<LiteSpeedPurgeResult> litespeedPurge(opreg::Ctx& ctx, const LiteSpeedPurgeParams& p);

void registerLiteSpeedOps();

}  // namespace kelvra::web
