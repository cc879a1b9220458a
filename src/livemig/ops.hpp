// The per-service engine operations of a live migration: one directory
// tree, one database, the mailboxes or one zone moved by hand as a logged
// step of the migration (files, db, mail, dns), the comparison of the two
// servers (verify) and the reading of a step's log (log).
//
// The four data operations run beside the node write lock and beside each
// other; each records its own step (see runStep for how steps of one
// migration running at once are kept apart).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "livemig/db.hpp"
#include "livemig/dns.hpp"
#include "livemig/files.hpp"
#include "livemig/step.hpp"
#include "livemig/verify.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::livemig {

struct MigrateFilesParams {
  std::string ID;
  std::string Source;
  std::string Dest;
  std::string Pass;
  std::string Transport;
  std::string BWLimit;
  int64_t Parallel = 4;
  bool Hardlinks = false;
  bool Compress = false;
  bool Delete = false;
  bool NormalisePerms = false;
  std::string Exclude;
  int64_t Timeout = 14400;
  bool DryRun = false;
};
KV_RECORD(MigrateFilesParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"Live migration id")~"),
          KV_FIELD(Source, R"~(json:"source" arg:"2" doc:"Directory on the source, absolute")~"),
          KV_FIELD(Dest, R"~(json:"dest" arg:"3" doc:"Destination, relative to the account's home")~"),
          KV_FIELD(Pass, R"~(json:"pass" cli:"pass" enum:"initial,delta,final" default:"initial" doc:"Which pass this is")~"),
          KV_FIELD(Transport, R"~(json:"transport" cli:"transport" enum:"auto,rsync,ftp" default:"auto" doc:"How to reach the files")~"),
          KV_FIELD(BWLimit, R"~(json:"bwlimit" cli:"bwlimit" doc:"Bandwidth ceiling, rsync spelling (2000 = 2 MB/s); protects the live source")~"),
          KV_FIELD(Parallel, R"~(json:"parallel" cli:"parallel" default:"4" doc:"Concurrent transfers on the FTP path")~"),
          KV_FIELD(Hardlinks, R"~(json:"hardlinks" cli:"hardlinks" default:"false" doc:"Preserve hardlinks (-H); required for maildirs")~"),
          KV_FIELD(Compress, R"~(json:"compress" cli:"compress" default:"false" doc:"Compress in transit (-z); worth it for text-heavy trees")~"),
          KV_FIELD(Delete, R"~(json:"delete" cli:"delete" default:"false" doc:"Remove files here that are gone on the source; final pass only")~"),
          KV_FIELD(NormalisePerms, R"~(json:"normalise_perms" cli:"normalise-perms" default:"false" doc:"Rewrite modes to 755/644 after the transfer (always done on the FTP path)")~"),
          KV_FIELD(Exclude, R"~(json:"exclude" cli:"exclude" doc:"Comma-separated patterns not to copy")~"),
          KV_FIELD(Timeout, R"~(json:"timeout" cli:"timeout" default:"14400" doc:"Give up after this many seconds")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" default:"false" doc:"Report what would move and move nothing")~"));

struct MigrateDBParams {
  std::string ID;
  std::string Source;
  std::string Dest;
  std::string Pass;
  std::string Transport;
  bool Freeze = false;
  int64_t Timeout = 7200;
  bool DryRun = false;
};
KV_RECORD(MigrateDBParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"Live migration id")~"),
          KV_FIELD(Source, R"~(json:"source" arg:"2" doc:"Database name on the source")~"),
          KV_FIELD(Dest, R"~(json:"dest" arg:"3" doc:"Database on this node; create it first with kelvctl db add")~"),
          KV_FIELD(Pass, R"~(json:"pass" cli:"pass" enum:"initial,delta,final" default:"initial" doc:"Which pass this is")~"),
          KV_FIELD(Transport, R"~(json:"transport" cli:"transport" enum:"auto,ssh,mysql" default:"auto" doc:"Dump through the source's shell, or connect to its MySQL over TCP")~"),
          KV_FIELD(Freeze, R"~(json:"freeze" cli:"freeze" default:"false" doc:"Final pass only: take a short lock window so non-transactional tables are consistent")~"),
          KV_FIELD(Timeout, R"~(json:"timeout" cli:"timeout" default:"7200" doc:"Give up after this many seconds")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" default:"false" doc:"Report the table and row counts and change nothing")~"));

struct MigrateMailParams {
  std::string ID;
  std::string Mailbox;
  std::string Pass;
  std::string Tool;
  std::string Mode;
  std::string Profile;
  int64_t Timeout = 14400;
  bool DryRun = false;
};
KV_RECORD(MigrateMailParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"Live migration id")~"),
          KV_FIELD(Mailbox, R"~(json:"mailbox" cli:"mailbox" doc:"One destination address; default is every mailbox this migration has credentials for")~"),
          KV_FIELD(Pass, R"~(json:"pass" cli:"pass" enum:"initial,delta,final" default:"initial" doc:"Which pass this is; the final one re-converges the flags")~"),
          KV_FIELD(Tool, R"~(json:"tool" cli:"tool" enum:"auto,doveadm,imapsync" default:"auto" doc:"Our Dovecot dialling the source, or imapsync")~"),
          KV_FIELD(Mode, R"~(json:"mode" cli:"mode" enum:"backup,sync" default:"backup" doc:"doveadm only: mirror the source, or merge both sides")~"),
          KV_FIELD(Profile, R"~(json:"profile" cli:"profile" enum:"gmail,m365,none" doc:"Override the provider throttle profile")~"),
          KV_FIELD(Timeout, R"~(json:"timeout" cli:"timeout" default:"14400" doc:"Give up after this many seconds")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" default:"false" doc:"Report the counts and copy nothing")~"));

struct MigrateDNSParams {
  std::string ID;
  std::string Zone;
  std::string Server;
  bool NoAXFR = false;
  bool Apply = false;
  std::string Pass;
  bool DryRun = false;
};
KV_RECORD(MigrateDNSParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"Live migration id")~"),
          KV_FIELD(Zone, R"~(json:"zone" arg:"2" validate:"domain" doc:"Zone to read from the source")~"),
          KV_FIELD(Server, R"~(json:"server" cli:"server" doc:"Read from this nameserver instead of whoever is delegated")~"),
          KV_FIELD(NoAXFR, R"~(json:"no_axfr" cli:"no-axfr" default:"false" doc:"Skip the zone-transfer attempt and enumerate straight away")~"),
          KV_FIELD(Apply, R"~(json:"apply" cli:"apply" default:"false" doc:"Write the records into our copy of the zone; without it the step only reports")~"),
          KV_FIELD(Pass, R"~(json:"pass" cli:"pass" enum:"initial,delta,final" default:"initial" doc:"Which pass this is")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" default:"false" doc:"Report what was read and write nothing")~"));

// The resolver the zone check asks when none is named.
inline constexpr const char* kDefaultVerifyResolver = "1.1.1.1";

struct MigrateVerifyParams {
  std::string ID;
  std::string HTTP;
  std::string SourceIP;
  int64_t SourcePort = 0;
  std::string Path = "/";
  bool HTTPS = false;
  std::string Files;
  std::string DB;
  std::string Mail;
  std::string Zone;
  std::string Resolver = kDefaultVerifyResolver;
  std::string DNSServer;
  std::string Transport;
  bool NoMail = false;
};
KV_RECORD(MigrateVerifyParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"Live migration id")~"),
          KV_FIELD(HTTP, R"~(json:"http" cli:"http" doc:"Comma-separated hostnames to fetch from both servers and compare")~"),
          KV_FIELD(SourceIP, R"~(json:"source_ip" cli:"source-ip" doc:"The source server's address, for the HTTP comparison")~"),
          KV_FIELD(SourcePort, R"~(json:"source_port" cli:"source-port" default:"0" doc:"Port the source answers on, when it is not 80/443 (an SSH tunnel, a preview port)")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" default:"/" doc:"Path to fetch")~"),
          KV_FIELD(HTTPS, R"~(json:"https" cli:"https" default:"false" doc:"Compare over HTTPS instead of HTTP")~"),
          KV_FIELD(Files, R"~(json:"files" cli:"files" doc:"Comma-separated <remote>:<local> pairs to compare by file count and size")~"),
          KV_FIELD(DB, R"~(json:"db" cli:"db" doc:"Comma-separated <source>:<destination> database pairs to compare by table and row counts")~"),
          KV_FIELD(Mail, R"~(json:"mail" cli:"mail" doc:"Comma-separated destination mailboxes; default is all of them")~"),
          KV_FIELD(Zone, R"~(json:"zone" cli:"zone" doc:"Zone to check for completeness against the source")~"),
          KV_FIELD(Resolver, R"~(json:"resolver" cli:"resolver" default:"1.1.1.1" doc:"A clean resolver to ask as well as our own nameserver")~"),
          KV_FIELD(DNSServer, R"~(json:"dns_server" cli:"dns-server" doc:"Read the source zone from this nameserver instead of whoever is delegated")~"),
          KV_FIELD(Transport, R"~(json:"transport" cli:"transport" enum:"auto,ssh,mysql" default:"auto" doc:"How to reach the source database")~"),
          KV_FIELD(NoMail, R"~(json:"no_mail" cli:"no-mail" default:"false" doc:"Skip the mailbox comparison")~"));

struct MigrateLogParams {
  std::string ID;
  int64_t Step = 0;
  int64_t Tail = 200;
};
KV_RECORD(MigrateLogParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"Live migration id")~"),
          KV_FIELD(Step, R"~(json:"step" cli:"step" default:"0" doc:"Step number; default is the newest")~"),
          KV_FIELD(Tail, R"~(json:"tail" cli:"tail" default:"200" doc:"Last N lines")~"));

struct MigrateLogView {
  std::string ID;
  int64_t Step = 0;
  std::string Service;
  std::string Pass;
  std::string State;
  std::string Lines;

  std::string Text() const;
};
KV_RECORD(MigrateLogView, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Step, R"(json:"step")"),
          KV_FIELD(Service, R"(json:"service")"), KV_FIELD(Pass, R"(json:"pass")"),
          KV_FIELD(State, R"(json:"state")"), KV_FIELD(Lines, R"(json:"lines")"));

// Comma-separated left:right pairs, cut at the last ":" of each; a part
// without a side is skipped, a later left side replaces an earlier one. No
// pair at all gives no map.
std::optional<std::map<std::string, std::string>> splitPairs(std::string_view text);
// The last n lines of the text once its trailing line feeds are gone.
std::string tailLines(std::string_view text, int64_t n);

// What the operations hand the passes: a "timeout" of 0 or less is the
// operation's own limit.
base::Duration liveTimeout(int64_t seconds, int64_t fallback);
liveFilesJob filesJobOf(const MigrateFilesParams& p, std::string dest);
liveDBJob dbJobOf(const MigrateDBParams& p);
liveDNSJob dnsJobOf(const MigrateDNSParams& p);
liveVerifySpec verifySpecOf(const MigrateVerifyParams& p);

// The data operations: the result beside the failure, as the step runner
// gives them.
std::pair<LiveStepResult, base::Error> migrateFiles(const opreg::Ctx* ctx, const MigrateFilesParams& p);
std::pair<LiveStepResult, base::Error> migrateDB(const opreg::Ctx* ctx, const MigrateDBParams& p);
std::pair<LiveStepResult, base::Error> migrateMail(const opreg::Ctx* ctx, const MigrateMailParams& p);
std::pair<LiveStepResult, base::Error> migrateDNS(const opreg::Ctx* ctx, const MigrateDNSParams& p);
// verification_failed beside a result with a FAIL row.
std::pair<LiveVerifyResult, base::Error> migrateVerify(const opreg::Ctx* ctx, const MigrateVerifyParams& p);
base::Result<MigrateLogView> migrateLog(const opreg::Ctx* ctx, const MigrateLogParams& p);

}  // namespace kelvra::livemig
