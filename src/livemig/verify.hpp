// Verification of a live migration: the source and this node compared
// subject by subject (a page fetched from both under one host name, the
// file count of a tree, the table and row counts of a database, the message
// and unread counts of a mailbox, the completeness of a zone), one check row
// each. A subject with nothing to compare on the source is a FAIL: no check
// passes on an empty source. Only the zone is read and the remote command
// only counts; nothing changes on either side.
//
// Each run is one "verify" step of the migration with its own log, where
// every row is written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "imports/check.hpp"
#include "livemig/credentials.hpp"
#include "livemig/db.hpp"
#include "livemig/mail.hpp"
#include "livemig/record.hpp"
#include "livemig/step.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"

namespace kelvra::livemig {

struct liveVerifySpec {
  std::vector<std::string> HTTP;
  std::string SourceIP;
  int64_t SourcePort = 0;  // 0: 80, or 443 with HTTPS
  std::string Path;        // empty: "/"
  bool HTTPS = false;
  std::map<std::string, std::string> Files;  // source path → destination under the home
  std::map<std::string, std::string> DBs;    // source database → database here
  std::string Zone;
  std::string DNSServer;
  std::string Resolver;  // empty: no resolver row
  std::vector<std::string> Mail;
  bool NoMail = false;
  std::string Transport;  // "auto" (or empty), "ssh" or "mysql"
};

struct LiveVerifyResult {
  std::string ID;
  std::string Account;
  std::vector<imports::ImportCheck> Checks;
  bool OK = false;

  std::string Text() const;
};
KV_RECORD(LiveVerifyResult, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Checks, R"(json:"checks")"), KV_FIELD(OK, R"(json:"ok")"));

// Runs the verification as a step of `m` (started and settled under the
// migration's lock). The result holds ID and Account whatever happens; the
// error is that of the step's start, its log or its last save, or
// invalid_parameter when nothing was named.
std::pair<LiveVerifyResult, base::Error> runVerify(const opreg::Ctx* ctx, LiveMigration& m,
                                                   const state::Account& account, liveCredentials& creds,
                                                   const liveVerifySpec& spec);

// One page from one server.
struct fetchResult {
  int status = 0;  // 0 when no answer came
  int64_t bytes = 0;
  std::string digest;  // 16 hex digits of the SHA-256 of the bytes read
  std::string server;  // the Server header
  std::string err;     // why no answer came
};
inline constexpr int64_t kFetchBodyLimit = 8 << 20;
inline constexpr const char* kVerifyUserAgent = "kelvra-migration-verify/1";
// GET <scheme>://<host><path> from `addr`:`port` whatever the name says
// (port 0: 443 with HTTPS, else 80), the certificate unchecked, no
// keep-alive, no redirect followed; at most the first 8 MiB of the body go
// into the digest.
fetchResult fetchVia(std::string_view host, std::string_view addr, int64_t port, std::string_view path, bool https,
                     base::Duration limit);

// The row of two fetches of one page.
imports::ImportCheck httpVerdict(std::string_view name, const fetchResult& source, const fetchResult& here);
imports::ImportCheck verifyHTTP(std::string_view host, std::string_view sourceIP, int64_t sourcePort,
                                std::string_view nodeIP, std::string_view path, bool https);

// The remote command that prints the regular files and bytes under `path`.
std::string remoteTreeCountCommand(std::string_view path, bool sudo);
// The row of a source tree's count output against the local tree's counts.
imports::ImportCheck filesVerdict(std::string_view name, std::string_view sourceOutput, const TreeCounts& here);
imports::ImportCheck verifyFiles(const liveCredentials& creds, std::string_view sourcePath, std::string_view localPath);

// The row of a source mailbox's totals against those of the mailbox here,
// which are read only when the source has something to compare.
imports::ImportCheck mailVerdict(std::string_view name, const base::Result<mailTotals>& source,
                                 const std::function<base::Result<mailTotals>()>& local);
imports::ImportCheck verifyMailbox(const liveIMAPCredential& login);
// The same for a database's row counts; the source's error is redacted.
imports::ImportCheck databaseVerdict(std::string_view name, const base::Result<countMap>& source,
                                     const std::function<base::Result<countMap>()>& local,
                                     const liveCredentials* creds);
imports::ImportCheck verifyDatabase(stepLog& log, const liveCredentials& creds, std::string_view transport,
                                    std::string_view source, std::string_view local);

// This node's address for the page fetches: the node's default IPv4
// address, else its configured IPv4 address, else 127.0.0.1.
std::string nodePrimaryIP();

}  // namespace kelvra::livemig
