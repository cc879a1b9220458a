// The firewall's operations: waf.status, waf.set, waf.domain.set,
// waf.rule.exclude, waf.rule.include and waf.hits.
//
// The mutations change the `waf` section of the node record or of a domain
// record and run the node-wide reconcile, whose web step renders and loads
// the firewall (reconcileWAF). waf.status and waf.hits only read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "logtail/entry.hpp"
#include "opreg/ctx.hpp"
#include "opreg/message.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::waf {

// One website's row in WAFStatus::Domains, as wafDomainViewOf fills it. Mode is the mode in force,
// which can be weaker than what the website's own record asks for.
struct WAFDomainView {
  std::string Domain;
  std::string Account;
  std::string Mode;
  std::string Requested;
  // True when the website's record asks for more than the machine runs. On a machine set to
  // detect, a website recorded as block runs as detect and carries this flag, and the text table
  // then shows its mode as "detect*".
  bool CappedByNode = false;
  // The website's own exclusions. Rules switched off for the whole machine are in
  // WAFStatus::RemovedRules and are not repeated here, so a row can show "-" while the machine
  // excludes 942100.
  std::vector<int64_t> RemovedRules;
};
KV_RECORD(WAFDomainView, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Mode, R"(json:"mode")"), KV_FIELD(Requested, R"(json:"requested,omitempty")"),
          KV_FIELD(CappedByNode, R"(json:"capped_by_node,omitempty")"),
          KV_FIELD(RemovedRules, R"(json:"removed_rules,omitempty")"));

// What waf.status answers and what each mutation returns inside WAFChanged. On a web server that
// cannot run the firewall, Supported is false, Mode is "off" and Domains stays empty even though
// domain records exist.
struct WAFStatus {
  std::string Node;
  bool Supported = false;
  std::string Detail;
  std::string Mode;
  std::string Provider;
  std::string Edition;
  std::string Engine;
  std::string EngineVersion;
  bool EngineInstalled = false;
  // The level in use, which can differ from the recorded one: paranoia_level 7 in node.yaml is
  // reported as 1.
  int64_t Paranoia = 0;
  // The score in use; 5 when the node record sets none.
  int64_t AnomalyThreshold = 0;
  std::string CRSVersion;
  bool CRSInstalled = false;
  std::vector<int64_t> RemovedRules;
  bool AppExclusions = false;
  std::vector<std::string> AppExclusionGroups;
  std::vector<opreg::Message> AppExclusionGroupMsgs;
  std::vector<int64_t> UnsupportedRules;
  std::vector<std::string> EngineNotes;
  std::vector<opreg::Message> EngineNoteMsgs;
  bool CachedResponsesBypass = false;
  std::vector<std::string> NoCachePaths;
  // Sorted by the recorded spelling in byte order, so B.test comes before a.test.
  std::vector<WAFDomainView> Domains;
  std::string AuditLog;
  std::string At;

  // Without support this stops after the reason and the command that switches the provider;
  // otherwise it goes on to the engine, the rules, the notes and the domain table.
  std::string Text() const;
};
KV_RECORD(WAFStatus, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Supported, R"(json:"supported")"),
          KV_FIELD(Detail, R"(json:"detail,omitempty")"), KV_FIELD(Mode, R"(json:"mode")"),
          KV_FIELD(Provider, R"(json:"provider")"), KV_FIELD(Edition, R"(json:"edition,omitempty")"),
          KV_FIELD(Engine, R"(json:"engine,omitempty")"), KV_FIELD(EngineVersion, R"(json:"engine_version,omitempty")"),
          KV_FIELD(EngineInstalled, R"(json:"engine_installed,omitempty")"),
          KV_FIELD(Paranoia, R"(json:"paranoia_level")"), KV_FIELD(AnomalyThreshold, R"(json:"anomaly_threshold")"),
          KV_FIELD(CRSVersion, R"(json:"crs_version")"), KV_FIELD(CRSInstalled, R"(json:"crs_installed")"),
          KV_FIELD(RemovedRules, R"(json:"removed_rules,omitempty")"),
          KV_FIELD(AppExclusions, R"(json:"app_exclusions")"),
          KV_FIELD(AppExclusionGroups, R"(json:"app_exclusion_groups,omitempty")"),
          KV_FIELD(AppExclusionGroupMsgs, R"(json:"app_exclusion_group_msgs,omitempty")"),
          KV_FIELD(UnsupportedRules, R"(json:"unsupported_rules,omitempty")"),
          KV_FIELD(EngineNotes, R"(json:"engine_notes,omitempty")"),
          KV_FIELD(EngineNoteMsgs, R"(json:"engine_note_msgs,omitempty")"),
          KV_FIELD(CachedResponsesBypass, R"(json:"cached_responses_bypass")"),
          KV_FIELD(NoCachePaths, R"(json:"no_cache_paths,omitempty")"),
          KV_FIELD(Domains, R"(json:"domains,omitempty")"), KV_FIELD(AuditLog, R"(json:"audit_log")"),
          KV_FIELD(At, R"(json:"at")"));

// The answer of every mutation: the status, then the operator's note.
struct WAFChanged {
  WAFStatus Status;
  // Empty when the change needs no explanation, for example lowering the machine from block to
  // detect.
  std::string Note;

  std::string Text() const;
};
KV_RECORD(WAFChanged, KV_EMBED(Status), KV_FIELD(Note, R"(json:"note,omitempty")"));

// Both filters narrow the list and can be combined. A domain that does not exist gives an empty
// list rather than an error, while an account asking for another account's websites is refused as
// forbidden.
struct WAFStatusParams {
  std::string Account;
  std::string Domain;
};
KV_RECORD(WAFStatusParams,
          KV_FIELD(Account, R"~(json:"account,omitempty" cli:"account" validate:"username" doc:"Only what this hosting account may see")~"),
          KV_FIELD(Domain, R"~(json:"domain,omitempty" cli:"domain" validate:"domain" doc:"Report one website's setting as well")~"));

// A zero or an empty string means the setting was not given and the recorded value stays.
// AppExclusions is therefore the word on or off: a plain bool could not tell "off" from "not
// given".
struct WAFSetParams {
  std::string Mode;
  int64_t Paranoia = 0;
  int64_t Anomaly = 0;
  std::string CRS;
  std::string AppExclusions;
};
KV_RECORD(WAFSetParams,
          KV_FIELD(Mode, R"~(json:"mode,omitempty" cli:"mode" enum:"off,detect,block" doc:"off, detect (log only) or block")~"),
          KV_FIELD(Paranoia, R"~(json:"paranoia_level,omitempty" cli:"paranoia" doc:"OWASP CRS paranoia level, 1-4 (1 is the conservative default)")~"),
          KV_FIELD(Anomaly, R"~(json:"anomaly_threshold,omitempty" cli:"anomaly-threshold" doc:"Inbound anomaly score a request is refused at (CRS default 5)")~"),
          KV_FIELD(CRS, R"~(json:"crs_version,omitempty" cli:"crs-version" doc:"The OWASP Core Rule Set release to install and run")~"),
          KV_FIELD(AppExclusions, R"~(json:"app_exclusions,omitempty" cli:"app-exclusions" enum:"on,off" doc:"Kelvra's own exclusions for the applications it installs (default on)")~"));

// The mode "node" clears the website's own setting, which is stored as an empty string. A mode
// stronger than the machine's is still recorded, but runs capped.
struct WAFDomainSetParams {
  std::string Domain;
  std::string Mode;
};
KV_RECORD(WAFDomainSetParams,
          KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Website to set")~"),
          KV_FIELD(Mode, R"~(json:"mode,omitempty" cli:"mode" enum:"node,off,detect,block" doc:"node (follow the machine), off, detect or block")~"));

// Exactly one of Domain and Node has to be given; naming neither or both is refused on the field
// "domain". Some ids, such as 200001, can be included but not excluded.
struct WAFRuleParams {
  int64_t ID = 0;
  std::string Domain;
  bool Node = false;
};
KV_RECORD(WAFRuleParams,
          KV_FIELD(ID, R"~(json:"rule_id" arg:"1" doc:"The CRS rule id, as the hits list reports it")~"),
          KV_FIELD(Domain, R"~(json:"domain,omitempty" cli:"domain" validate:"domain" doc:"Exclude the rule for this website only")~"),
          KV_FIELD(Node, R"~(json:"node,omitempty" cli:"node" doc:"Exclude the rule for every website on this machine")~"));

// An account, given here or taken from the caller, needs a domain with it; without one the call is
// refused with parameter_required.
struct WAFHitsParams {
  std::string Domain;
  std::string Account;
  // Zero and negative values mean 100, and larger requests are cut to 1000: a limit of 5000 over
  // 1200 entries returns 1000 hits.
  int64_t Limit = 0;
  std::string Since;
  // Applied after the limit, so an answer can hold fewer hits than the limit and still be marked
  // as truncated.
  bool Denied = false;
};
KV_RECORD(WAFHitsParams,
          KV_FIELD(Domain, R"~(json:"domain,omitempty" cli:"domain" validate:"domain" doc:"Only this website's hits")~"),
          KV_FIELD(Account, R"~(json:"account,omitempty" cli:"account" validate:"username" doc:"Refuse a website that is not this account's")~"),
          KV_FIELD(Limit, R"~(json:"limit,omitempty" cli:"limit" doc:"How many hits to return, newest first (default 100)")~"),
          KV_FIELD(Since, R"~(json:"since,omitempty" cli:"since" doc:"Only hits after this RFC3339 moment")~"),
          KV_FIELD(Denied, R"~(json:"denied,omitempty" cli:"denied" doc:"Only the requests a rule refused (in detect mode: would have refused)")~"));

// One audit log transaction, seen through the settings that hold now. Action depends on the
// website's current mode as well as on the log: a transaction logged as intercepted reads
// "would-block" when its website is in detect mode.
struct WAFHit {
  std::string At;
  std::string Domain;
  std::string Client;
  std::string Method;
  std::string URI;
  int64_t Status = 0;
  std::string Action;
  bool Blocked = false;
  int64_t Score = 0;
  std::string Severity;
  std::string Message;
  std::vector<int64_t> Rules;
  // Those of Rules that are switched off by now for this website, by the machine or by its own
  // record. It shows that a rule which fired back then has since been excluded.
  std::vector<int64_t> Excluded;
};
KV_RECORD(WAFHit, KV_FIELD(At, R"(json:"at,omitempty")"), KV_FIELD(Domain, R"(json:"domain,omitempty")"),
          KV_FIELD(Client, R"(json:"client,omitempty")"), KV_FIELD(Method, R"(json:"method,omitempty")"),
          KV_FIELD(URI, R"(json:"uri,omitempty")"), KV_FIELD(Status, R"(json:"status,omitempty")"),
          KV_FIELD(Action, R"(json:"action")"), KV_FIELD(Blocked, R"(json:"blocked")"),
          KV_FIELD(Score, R"(json:"score,omitempty")"), KV_FIELD(Severity, R"(json:"severity,omitempty")"),
          KV_FIELD(Message, R"(json:"message,omitempty")"), KV_FIELD(Rules, R"(json:"rules,omitempty")"),
          KV_FIELD(Excluded, R"(json:"excluded,omitempty")"));

// The answer of waf.hits, newest hit first. Domain is the requested name in lower case, and
// AuditLog names the file so that an empty answer still says where it looked.
struct WAFHits {
  std::string Node;
  std::string Domain;
  std::vector<WAFHit> Hits;
  // Set when the hits read reach the limit, before the denied filter removes any of them.
  bool Truncated = false;
  std::string AuditLog;
  std::string At;

  std::string Text() const;
};
KV_RECORD(WAFHits, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Domain, R"(json:"domain,omitempty")"),
          KV_FIELD(Hits, R"(json:"hits")"), KV_FIELD(Truncated, R"(json:"truncated")"),
          KV_FIELD(AuditLog, R"(json:"audit_log")"), KV_FIELD(At, R"(json:"at")"));

// The status view; `scope` absent: every domain, else these lower-case names.
base::Result<WAFStatus> wafStatusOf(const state::NodeState& node, const std::optional<std::vector<std::string>>& scope);
// Needs the node as well as the domain because the mode in force is the weaker of the two: machine
// detect and website block give detect with CappedByNode set.
WAFDomainView wafDomainViewOf(const state::NodeState& node, const state::Domain& domain);
// The list without the id, with it appended when adding, normalised.
std::vector<int64_t> applyRuleID(const std::vector<int64_t>& list, int64_t id, bool add);
// "-" for none, else the ids joined by one space.
std::string spaceInts(const std::vector<int64_t>& ids);
// The note of a waf.set from the previous mode to the new one.
std::string wafSetNote(std::string_view previous, std::string_view next);

using wafModes = std::map<std::string, std::string>;
using wafExcluded = std::map<std::string, std::set<int64_t>>;
// Lower-case domain name -> its mode in force.
base::Result<wafModes> wafDomainModes(const state::NodeState& node);
// Lower-case domain name -> the rules excluded there (the machine's and its own).
base::Result<wafExcluded> wafExcludedIndex(const state::NodeState& node, std::string_view scope);
WAFHit wafHitOf(const logtail::LogEntry& entry, const wafExcluded& excluded, const wafModes& modes);

// Registers the six operations, waf.hits last.
void registerWAFOperations();

}  // namespace kelvra::waf
