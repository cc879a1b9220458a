// The zone operations: list, show, export and compare the zones served here
// or bound to a hosted provider; add a zone (bare, from a website record,
// imported from a transfer, a file or a scan, or adopted at the provider)
// and remove or detach one.
//
// The account archives call dnsZoneShow and dnsZoneExport directly, the
// account restore dnsZoneAdd with only `domain` and `import_file`. Reads run
// beside mutations without a lock; add and remove run under the node write
// lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "db/listtype.hpp"
#include "dns/model.hpp"
#include "opreg/ctx.hpp"
#include "state/dns.hpp"
#include "zone/record_views.hpp"

namespace kelvra::zone {

using dns::DNSZoneView;

// Deriving from the vector lets the result be filled and iterated as plain rows and still carry
// its own table form.
struct DNSZoneList : std::vector<DNSZoneView> {
  // An empty list reads "no zones" with no table header. In a row, a serial of 0 and an unsigned
  // zone both print as "-".
  std::string Text() const;
};

struct DNSZoneDetail {
  std::string Zone;
  std::string Provider;
  std::string Kind;
  int64_t Serial = 0;
  bool DNSSEC = false;
  std::string Catalog;
  std::vector<std::string> Nameservers;
  DNSRecordList Records;

  // The header lines, a blank line, then the table of Records. An empty catalog or nameserver list
  // prints as "-", and the table header stays even when there are no records.
  std::string Text() const;
};
KV_RECORD(DNSZoneDetail, KV_FIELD(Zone, R"~(json:"zone")~"), KV_FIELD(Provider, R"~(json:"provider,omitempty")~"),
          KV_FIELD(Kind, R"~(json:"kind")~"), KV_FIELD(Serial, R"~(json:"serial")~"), KV_FIELD(DNSSEC, R"~(json:"dnssec")~"),
          KV_FIELD(Catalog, R"~(json:"catalog")~"), KV_FIELD(Nameservers, R"~(json:"nameservers,omitempty")~"),
          KV_FIELD(Records, R"~(json:"records")~"));

struct DNSZoneExport {
  std::string Zone;
  std::string Body;  // the master file

  // Body with its trailing newlines cut: "a\nb\n\n" gives "a\nb". Body itself keeps them.
  std::string Text() const;
};
KV_RECORD(DNSZoneExport, KV_FIELD(Zone, R"~(json:"zone")~"), KV_FIELD(Body, R"~(json:"body")~"));

// One rrset that differs, keyed by name and type. A set held on one side only leaves the other
// list empty, and the text form then says "only here".
struct DNSDiffEntry {
  std::string Name;
  std::string Type;
  std::vector<std::string> Ours;
  std::vector<std::string> Theirs;
};
KV_RECORD(DNSDiffEntry, KV_FIELD(Name, R"~(json:"name")~"), KV_FIELD(Type, R"~(json:"type")~"),
          KV_FIELD(Ours, R"~(json:"ours")~"), KV_FIELD(Theirs, R"~(json:"theirs")~"));

struct DNSZoneDiffResult {
  std::string Zone;
  std::string ComparedTo;
  bool Complete = false;  // read by zone transfer, not scanned
  std::vector<DNSDiffEntry> Diffs;

  std::string Text() const;
};
KV_RECORD(DNSZoneDiffResult, KV_FIELD(Zone, R"~(json:"zone")~"), KV_FIELD(ComparedTo, R"~(json:"compared_to")~"),
          KV_FIELD(Complete, R"~(json:"complete")~"), KV_FIELD(Diffs, R"~(json:"diffs")~"));

struct DNSZoneCreated {
  std::string Zone;
  std::string Provider;
  std::vector<std::string> Nameservers;
  // Text() needs both this and a non-empty DS; either one alone gives an empty string.
  bool Signed = false;
  std::vector<std::string> DS;
  std::string KeyManager;
  int64_t Imported = 0;  // rrsets imported or adopted, before the merge
  std::string DelegatedFrom;

  // The registrar's DS block of a signed zone; empty otherwise.
  std::string Text() const;
};
// Imported goes out as "imported_rrsets", so the member name and the JSON key are not
// interchangeable.
KV_RECORD(DNSZoneCreated, KV_FIELD(Zone, R"~(json:"zone")~"), KV_FIELD(Provider, R"~(json:"provider,omitempty")~"),
          KV_FIELD(Nameservers, R"~(json:"nameservers")~"), KV_FIELD(Signed, R"~(json:"signed")~"),
          KV_FIELD(DS, R"~(json:"ds,omitempty")~"), KV_FIELD(KeyManager, R"~(json:"key_manager,omitempty")~"),
          KV_FIELD(Imported, R"~(json:"imported_rrsets")~"), KV_FIELD(DelegatedFrom, R"~(json:"delegated_from,omitempty")~"));

struct DNSZoneListParams {};
KV_RECORD(DNSZoneListParams);

struct DNSZoneShowParams {
  // The validate tag acts in the registry, ahead of the operation: on the command line
  // "BARE.test." is an invalid domain. A direct caller skips that check, so the operations
  // normalise case and the trailing dot themselves.
  std::string Domain;
};
KV_RECORD(DNSZoneShowParams, KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Zone to show")~"));

struct DNSZoneExportParams {
  std::string Domain;
};
KV_RECORD(DNSZoneExportParams,
          KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Zone to export as a BIND master file")~"));

struct DNSZoneDiffParams {
  std::string Domain;
  std::string Server;
};
// The raw strings carry the ~ delimiter because a doc text may end in a parenthesis and a quote,
// as the one below does; that pair would close an undelimited raw string early.
KV_RECORD(DNSZoneDiffParams, KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Zone to compare")~"),
          KV_FIELD(Server, R"~(json:"server" cli:"server" default:"" doc:"Compare against this nameserver (default: the currently delegated ones)")~"));

struct DNSZoneAddParams {
  std::string Domain;
  bool FromDomain = false;
  // Entries are trimmed and blank ones dropped: "ns1.x.test, ,ns2.x.test" gives two nameservers.
  std::string NS;
  bool Takeover = false;
  // A transfer wins over ImportFile: with both set, the file is not even opened.
  std::string ImportAXFR;
  std::string ImportFile;
  bool ImportScan = false;
  bool DNSSEC = false;
  // Wins over DNSSEC when both are set.
  bool NoDNSSEC = false;
  // The enum in the tag guards only calls through the registry; the operation refuses an unknown
  // name again, as invalid_parameter on "provider".
  std::string Provider;
  std::string Credential;
  std::string Account;
  // Set by an account user, this is refused as "forbidden". For an administrator the conflict
  // becomes a warning that names the parent.
  bool AllowForeignParent = false;
};
KV_RECORD(
    DNSZoneAddParams, KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Zone to create")~"),
    KV_FIELD(FromDomain, R"~(json:"from_domain" cli:"from-domain" doc:"Build the zone from an existing kelvctl domain (web + mail records)")~"),
    KV_FIELD(NS, R"~(json:"nameservers" cli:"ns" doc:"Comma-separated nameservers for this zone (default: the account or node set)")~"),
    KV_FIELD(Takeover, R"~(json:"takeover" cli:"takeover" doc:"Publish even when a shared secondary already serves this zone for another primary")~"),
    KV_FIELD(ImportAXFR, R"~(json:"import_axfr" cli:"import-axfr" doc:"Import the existing zone over AXFR from this server")~"),
    KV_FIELD(ImportFile, R"~(json:"import_file" cli:"import-file" doc:"Import the existing zone from a BIND master file")~"),
    KV_FIELD(ImportScan, R"~(json:"import_scan" cli:"import-scan" doc:"Import by probing the current nameservers for common records")~"),
    KV_FIELD(DNSSEC, R"~(json:"dnssec" cli:"dnssec" doc:"Sign the zone straight away (needs a DS record at the registrar)")~"),
    KV_FIELD(NoDNSSEC, R"~(json:"no_dnssec" cli:"no-dnssec" doc:"Do not sign the zone, whatever the node default is")~"),
    KV_FIELD(Provider, R"~(json:"provider" cli:"provider" enum:"powerdns,cloudflare" doc:"DNS backend for this zone (default: the account or node setting)")~"),
    KV_FIELD(Credential, R"~(json:"credential" cli:"credential" doc:"Name of the stored provider credential to use")~"),
    KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account that owns the zone (default: the account of the domain of that name; none: the administrator's own)")~"),
    KV_FIELD(AllowForeignParent, R"t(json:"allow_foreign_parent" cli:"allow-foreign-parent" doc:"Administrators only: accept a name inside a website, alias or zone of another account")t"));

struct DNSZoneRemoveParams {
  std::string Domain;
  // Without it a hosted zone is only unbound here and stays in the provider's account.
  bool Purge = false;
};
KV_RECORD(DNSZoneRemoveParams, KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Zone to remove")~"),
          KV_FIELD(Purge, R"~(json:"purge" cli:"purge" doc:"Also delete the zone at a hosted provider (cloudflare), not just here")~"));

// Without the dns role only hosted bindings are listed, read from the local records without asking
// the provider.
base::Result<DNSZoneList> dnsZoneList(opreg::Ctx& ctx, const DNSZoneListParams& p);
base::Result<DNSZoneDetail> dnsZoneShow(opreg::Ctx& ctx, const DNSZoneShowParams& p);
base::Result<DNSZoneExport> dnsZoneExport(opreg::Ctx& ctx, const DNSZoneExportParams& p);
// Tries a zone transfer first and falls back to a scan when the server refuses it. A scan cannot
// see unusual names, so Complete tells how far an empty Diffs can be relied on.
base::Result<DNSZoneDiffResult> dnsZoneDiff(opreg::Ctx& ctx, const DNSZoneDiffParams& p);
// The order of the steps is part of the contract. A zone already held is refused before an import
// source is read, and the import is read before anything is created, so a failed import leaves no
// zone behind.
base::Result<DNSZoneCreated> dnsZoneAdd(opreg::Ctx& ctx, const DNSZoneAddParams& p);
// When the backend of a hosted binding cannot be resolved, such as when its credential is gone,
// the zone is detached here with a warning and the returned view has an empty Provider.
base::Result<DNSZoneView> dnsZoneRemove(opreg::Ctx& ctx, const DNSZoneRemoveParams& p);

// not_a_primary: the local server of a DNS secondary takes no edits.
base::Error notAPrimary(const state::DNSState& st);

// Registers the six zone operations.
void registerDNSZones();

}  // namespace kelvra::zone

// Stands outside the namespace, hence the qualified type name.
KV_LIST(kelvra::zone::DNSZoneList, "DNSZoneList")
