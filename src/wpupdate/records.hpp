// The parameter and result records of the WordPress update operations: the
// safe update and its run list, the staging clones, push and drift, the
// auto-update policies and the bulk runs. The run, target and check records
// live with their store (snapshot.hpp); WPPolicy is the site registry's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "base/time.hpp"
#include "db/listtype.hpp"
#include "wp/registry.hpp"
#include "wpupdate/snapshot.hpp"

namespace kelvra::wpupdate {

// Carries one safe-update request. What to update can be chosen in three ways: one component
// through Type and Slug, everything outdated through All, or whatever the site's policy selects
// through Policy. All three start empty or off, so a request that sets just Site has made no
// selection yet. Clone and Refresh matter for Mode "clone". With Snapshot off there is no restore
// point, which leaves DBRollback nothing to act on.
struct WPSafeUpdateParams {
  // The switches are strings holding "on" or "off", so code has to compare the text: "off" is not
  // empty and does not convert to false. These initialisers repeat the default tags in the
  // KV_RECORD below. A struct built directly in C++ gets its values from here alone, so a changed
  // default must be changed in both places.
  std::string Site, Type, Slug, Version, All = "off", Policy = "off", Mode = "in-place", Clone, Refresh = "on",
                                         Snapshot = "on", DBRollback = "auto", DryRun = "off", Account;
};
// The ~ in R"~( is needed because some doc texts end in a bracket: in "(ignored for core)" the
// characters )" would close a plain R"( literal early. Site is tagged as the first argument and
// the rest as flags, as in: kelvctl wp safe-update example.com --type plugin --slug my-plugin.
// JSON keys use underscores where flags use hyphens, so db_rollback is --db-rollback on the
// command line.
KV_RECORD(WPSafeUpdateParams,
          KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"Site id, e.g. example.com or example.com/blog")~"),
          KV_FIELD(Type, R"~(json:"type" cli:"type" default:"" enum:"core,plugin,theme" doc:"Update one component of this kind")~"),
          KV_FIELD(Slug, R"~(json:"slug" cli:"slug" default:"" doc:"Plugin or theme slug (ignored for core)")~"),
          KV_FIELD(Version, R"~(json:"version" cli:"version" default:"" doc:"Install this exact version instead of the newest")~"),
          KV_FIELD(All, R"~(json:"all" cli:"all" default:"off" enum:"on,off" doc:"Update everything that has an update available")~"),
          KV_FIELD(Policy, R"~(json:"policy" cli:"policy" default:"off" enum:"on,off" doc:"Update what this site's auto-update policy selects")~"),
          KV_FIELD(Mode, R"~(json:"mode" cli:"mode" default:"in-place" enum:"in-place,clone" doc:"in-place (default), or clone: try it on a staging copy first and only apply it when the copy stays green")~"),
          KV_FIELD(Clone, R"~(json:"clone" cli:"clone" default:"" doc:"Which staging copy to try it on (default: this site's only one)")~"),
          KV_FIELD(Refresh, R"~(json:"refresh" cli:"refresh" default:"on" enum:"on,off" doc:"Re-take the copy from production before the trial, so the trial is about today's site")~"),
          KV_FIELD(Snapshot, R"~(json:"snapshot" cli:"snapshot" default:"on" enum:"on,off" doc:"Take a restore point first (off means no rollback is possible)")~"),
          KV_FIELD(DBRollback, R"~(json:"db_rollback" cli:"db-rollback" default:"auto" enum:"auto,always,never" doc:"Whether a rollback also restores the database")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" default:"off" enum:"on,off" doc:"Report what would be updated and change nothing")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" default:"" doc:"Refuse unless the site belongs to this account")~"));

// The run record itself, whole: its JSON is the run's own object.
struct WPRunResult {
  // Because the run is embedded and not listed as a field, no "run" key wraps it. A field added to
  // this struct would land beside the run's own keys, so it must not reuse one of their names.
  WPRun Run;
  std::string Text() const;
};
KV_RECORD(WPRunResult, KV_EMBED(Run));

// Site and Account are filters whose empty default means the caller set no such restriction.
struct WPRunListParams {
  std::string Site, Account;
  // Counts runs from the newest backwards: with 35 matching runs, the default of 20 returns the
  // newest 20 and leaves out the 15 oldest.
  int64_t Limit = 20;
};
KV_RECORD(WPRunListParams, KV_FIELD(Site, R"~(json:"site" cli:"site" default:"" doc:"Only this site's runs")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" default:"" doc:"Only this account's runs")~"),
          KV_FIELD(Limit, R"~(json:"limit" cli:"limit" default:"20" doc:"How many runs to return, newest first")~"));

// A vector with a text form of its own, which is why a plain std::vector<WPRun> would not do as
// the result type of wp.runs. std::vector has no virtual destructor, so do not delete one of these
// through a pointer to its base. It has no KV_RECORD; the KV_LIST at the end of the header takes
// that place.
struct WPRunList : std::vector<WPRun> {
  std::string Text() const;
};

// Site is the original and To the domain that will serve the copy. Replace is limited to a target
// that already holds a clone of this same site, so it is no general permission to overwrite. Label
// is "staging" or "testing" and describes the copy; Protect adds a password prompt on top of
// noindex.
struct WPCloneParams {
  std::string Site, To, Path, Label = "staging", Protect = "off", Replace = "off", DryRun = "off", Account;
};
// To has no default and is tagged as required, with the message the user gets when it is missing.
// It stays a flag and not a second argument, so the target cannot be swapped with the source by
// word order.
KV_RECORD(WPCloneParams,
          KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"The site to clone, e.g. example.com or example.com/blog")~"),
          KV_FIELD(To, R"~(json:"to" cli:"to" validate:"domain" required:"a target is required: kelvctl wp clone <site> --to staging.example.com" doc:"Domain the clone is served from; created when it does not exist")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" default:"" doc:"Subdirectory below the target document root")~"),
          KV_FIELD(Label, R"~(json:"label" cli:"label" default:"staging" enum:"staging,testing" doc:"What the copy is; shown on both cards")~"),
          KV_FIELD(Protect, R"~(json:"protect" cli:"protect" default:"off" enum:"on,off" doc:"Put the copy behind HTTP basic authentication as well as noindex")~"),
          KV_FIELD(Replace, R"~(json:"replace" cli:"replace" default:"off" enum:"on,off" doc:"Overwrite an existing clone of this same site at the target")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" default:"off" enum:"on,off" doc:"Report the plan and change nothing")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" default:"" doc:"Refuse unless the site belongs to this account")~"));

// Serves both a real clone and a dry run, told apart by DryRun. Fields that were not filled keep
// their zero values, so a reader should look at DryRun before taking a zero or an empty string as
// the outcome of real work.
struct WPCloneResult {
  std::string Source, Target, SourceURL, TargetURL, Account;
  bool DryRun = false;
  std::string Database, CopyMode;
  int64_t Files = 0;
  std::vector<std::string> Replacements;
  // Salts, NoIndex and CronOff are written to the JSON even when false, so a step that did not
  // happen is visible. Protected is tagged omitempty and drops out when false.
  bool Salts = false, NoIndex = false, CronOff = false, Protected = false;
  // Password goes out in the result's JSON when it is set, so this record should not be logged
  // whole. The wp.clone operation is registered with ReturnsSecret.
  std::string Password, Snapshot;
  int64_t Status = 0;
  std::vector<std::string> Warnings, Plan;
  std::string Text() const;
};
KV_RECORD(WPCloneResult, KV_FIELD(Source, R"(json:"source")"), KV_FIELD(Target, R"(json:"target")"),
          KV_FIELD(SourceURL, R"(json:"source_url")"), KV_FIELD(TargetURL, R"(json:"target_url")"),
          KV_FIELD(Account, R"(json:"account")"), KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"),
          KV_FIELD(Database, R"(json:"database,omitempty")"), KV_FIELD(CopyMode, R"(json:"copy_mode,omitempty")"),
          KV_FIELD(Files, R"(json:"files,omitempty")"), KV_FIELD(Replacements, R"(json:"replacements,omitempty")"),
          KV_FIELD(Salts, R"(json:"salts")"), KV_FIELD(NoIndex, R"(json:"noindex")"),
          KV_FIELD(CronOff, R"(json:"cron_off")"), KV_FIELD(Protected, R"(json:"protected,omitempty")"),
          KV_FIELD(Password, R"(json:"password,omitempty")"), KV_FIELD(Snapshot, R"(json:"snapshot,omitempty")"),
          KV_FIELD(Status, R"(json:"status,omitempty")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"),
          KV_FIELD(Plan, R"(json:"plan,omitempty")"));

// Source narrows the list to the clones of one original site. It is compared with where a clone
// came from, not with the address of the copy.
struct WPCloneListParams {
  std::string Source, Account;
};
KV_RECORD(WPCloneListParams, KV_FIELD(Source, R"~(json:"source" cli:"source" default:"" doc:"Only clones of this site")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" default:"" doc:"Only this account's clones")~"));

// One entry in the push history that a WPClone keeps in Pushes. It records the drift and whether
// the push was forced, so a push made over changed production tables can still be recognised
// later.
struct WPPushRecord {
  base::Time At;
  std::string By;
  // Tells whether files were part of the push and is written even when false. A push of tables
  // alone therefore reads "files":false, while an empty table list is left out.
  bool Files = false;
  std::vector<std::string> Tables;
  std::string Snapshot;
  std::vector<std::string> Drift;
  bool Forced = false;
  int64_t Status = 0;
  std::string Detail;
};
KV_RECORD(WPPushRecord, KV_FIELD(At, R"(json:"at")"), KV_FIELD(By, R"(json:"by,omitempty")"),
          KV_FIELD(Files, R"(json:"files")"), KV_FIELD(Tables, R"(json:"tables,omitempty")"),
          KV_FIELD(Snapshot, R"(json:"snapshot,omitempty")"), KV_FIELD(Drift, R"(json:"drift,omitempty")"),
          KV_FIELD(Forced, R"(json:"forced,omitempty")"), KV_FIELD(Status, R"(json:"status,omitempty")"),
          KV_FIELD(Detail, R"(json:"detail,omitempty")"));

// The lasting link between a site and its copy. Listing, forgetting, pushing and drift reporting
// all concern this relationship, and each of them is asked for by naming a site. Source is the
// original and Target the copy; a push runs the other way, from the copy back to the original.
struct WPClone {
  std::string ID, Source, Target, Account;
  base::Time CreatedAt;
  std::string SourceURL, TargetURL, Database, DBUser, SourceDatabase, Prefix, CopyMode;
  // The map, its time and its reason describe one baseline and belong together. Replacing the map
  // while keeping the old time would make a comparison claim the wrong starting point. std::map
  // holds one entry per key and iterates in key order, so the order of insertion has no effect on
  // the output.
  std::map<std::string, std::string> Baseline;
  base::Time BaselineAt;
  std::string BaselineReason;
  // Held by value, so the whole push history is copied and serialised along with the clone record.
  std::vector<WPPushRecord> Pushes;
};
KV_RECORD(WPClone, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Source, R"(json:"source")"),
          KV_FIELD(Target, R"(json:"target")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(CreatedAt, R"(json:"created_at")"), KV_FIELD(SourceURL, R"(json:"source_url")"),
          KV_FIELD(TargetURL, R"(json:"target_url")"), KV_FIELD(Database, R"(json:"database,omitempty")"),
          KV_FIELD(DBUser, R"(json:"db_user,omitempty")"), KV_FIELD(SourceDatabase, R"(json:"source_database,omitempty")"),
          KV_FIELD(Prefix, R"(json:"prefix,omitempty")"), KV_FIELD(CopyMode, R"(json:"copy_mode,omitempty")"),
          KV_FIELD(Baseline, R"(json:"baseline,omitempty")"), KV_FIELD(BaselineAt, R"(json:"baseline_at,omitempty")"),
          KV_FIELD(BaselineReason, R"(json:"baseline_reason,omitempty")"), KV_FIELD(Pushes, R"(json:"pushes,omitempty")"));

// Gives the clone list its own text form, in the same way as WPRunList.
struct WPCloneList : std::vector<WPClone> {
  std::string Text() const;
};

// The staging site alone identifies the relationship; the original site is not asked for.
struct WPCloneForgetParams {
  std::string Target;
};
KV_RECORD(WPCloneForgetParams, KV_FIELD(Target, R"~(json:"target" arg:"1" doc:"The staging site id")~"));

struct WPCloneForgetResult {
  std::string Target;
  // Starts false and is written to the JSON either way, so a caller can tell a removed link from
  // one that was not removed without reading the text form.
  bool Forgot = false;
  std::string Text() const;
};
KV_RECORD(WPCloneForgetResult, KV_FIELD(Target, R"(json:"target")"), KV_FIELD(Forgot, R"(json:"forgot")"));

// Site is the staging copy and To the production site; an empty To stands for the site the copy
// was cloned from. The defaults push code and nothing else: no uploads, no deletions on production
// and no tables. Each of these has to be asked for by name, as does Force when production's tables
// have changed since the clone.
struct WPPushParams {
  std::string Site, To, Files = "on", Uploads = "off", Delete = "off", Tables = "none", Force = "off", DryRun = "off";
};
// Tables takes a keyword or a comma-separated list. With the prefix wp_, "settings" leaves out
// wp_posts, wp_postmeta, wp_users and wp_usermeta. It is defined by exclusion, so wp_options goes
// across, but so does every other table not on that short list, such as wp_comments.
KV_RECORD(WPPushParams, KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"The staging site to push from, e.g. staging.example.com")~"),
          KV_FIELD(To, R"~(json:"to" cli:"to" default:"" doc:"Production site id (default: the site this was cloned from)")~"),
          KV_FIELD(Files, R"~(json:"files" cli:"files" default:"on" enum:"on,off" doc:"Push the files (code, themes, plugins)")~"),
          KV_FIELD(Uploads, R"~(json:"uploads" cli:"uploads" default:"off" enum:"on,off" doc:"Also push wp-content/uploads (media added on production since the clone is not on staging)")~"),
          KV_FIELD(Delete, R"~(json:"delete" cli:"delete" default:"off" enum:"on,off" doc:"Remove files production has and staging does not")~"),
          KV_FIELD(Tables, R"~(json:"tables" cli:"tables" default:"none" doc:"none | all | settings (all but _posts,_postmeta,_users,_usermeta) | a comma-separated list")~"),
          KV_FIELD(Force, R"~(json:"force" cli:"force" default:"off" enum:"on,off" doc:"Push even though production's tables changed since the clone")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" default:"off" enum:"on,off" doc:"Report the plan, the drift and the hints, and change nothing")~"));

// Answers a real push and a dry run alike, so DryRun decides whether the other fields tell what
// was done or what would be done.
struct WPPushResult {
  std::string Source, Target;
  bool DryRun = false, Files = false;
  // Kept apart from Files because the two answer different questions: Files true with a count of 0
  // still says that files were included. The count is tagged omitempty, so in the JSON that case
  // shows as "files":true with no file_count.
  int64_t FileCount = 0;
  bool Uploads = false;
  // Drift and DriftBlocking are separate lists, so a changed table can be reported in the first
  // without appearing in the second.
  std::vector<std::string> Tables, Skipped, Drift, DriftBlocking;
  base::Time DriftSince;
  std::string DriftReason;
  bool Forced = false;
  std::string Snapshot;
  std::vector<std::string> Replacements;
  int64_t Status = 0;
  std::vector<std::string> Hints, Warnings, Plan;
  std::string Text() const;
};
KV_RECORD(WPPushResult, KV_FIELD(Source, R"(json:"source")"), KV_FIELD(Target, R"(json:"target")"),
          KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"), KV_FIELD(Files, R"(json:"files")"),
          KV_FIELD(FileCount, R"(json:"file_count,omitempty")"), KV_FIELD(Uploads, R"(json:"uploads,omitempty")"),
          KV_FIELD(Tables, R"(json:"tables,omitempty")"), KV_FIELD(Skipped, R"(json:"skipped,omitempty")"),
          KV_FIELD(Drift, R"(json:"drift,omitempty")"), KV_FIELD(DriftBlocking, R"(json:"drift_blocking,omitempty")"),
          KV_FIELD(DriftSince, R"(json:"drift_since,omitempty")"), KV_FIELD(DriftReason, R"(json:"drift_reason,omitempty")"),
          KV_FIELD(Forced, R"(json:"forced,omitempty")"), KV_FIELD(Snapshot, R"(json:"snapshot,omitempty")"),
          KV_FIELD(Replacements, R"(json:"replacements,omitempty")"), KV_FIELD(Status, R"(json:"status,omitempty")"),
          KV_FIELD(Hints, R"(json:"hints,omitempty")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"),
          KV_FIELD(Plan, R"(json:"plan,omitempty")"));

// Site names the staging copy, although the tables examined are those of production. Account is
// checked against the clone's owner.
struct WPDriftParams {
  std::string Site, Account;
};
KV_RECORD(WPDriftParams, KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"The staging site, e.g. staging.example.com")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" default:"" doc:"Refuse unless the clone belongs to this account")~"));

struct WPDrift {
  std::string Source, Target;
  base::Time Since;
  std::string Reason;
  // Changed tables are listed by name while unchanged ones are just counted. With 12 tables of
  // which 2 changed, Changed holds 2 names and Unchanged is 10. An empty Changed is left out of
  // the JSON, so readers must take a missing key as no drift found; Unchanged is written even at
  // zero.
  std::vector<std::string> Changed;
  int64_t Unchanged = 0;
  std::string Text() const;
};
KV_RECORD(WPDrift, KV_FIELD(Source, R"(json:"source")"), KV_FIELD(Target, R"(json:"target")"),
          KV_FIELD(Since, R"(json:"since")"), KV_FIELD(Reason, R"(json:"reason")"),
          KV_FIELD(Changed, R"(json:"changed,omitempty")"), KV_FIELD(Unchanged, R"(json:"unchanged")"));

// Site is a flag here and not an argument because it is optional: one call can show a single site
// or many.
struct WPPolicyGetParams {
  std::string Site, Account;
};
KV_RECORD(WPPolicyGetParams, KV_FIELD(Site, R"~(json:"site" cli:"site" default:"" doc:"One site by id")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" default:"" doc:"Only this account's sites")~"));

// Used as an element of WPPolicyList and also as the whole answer of wp.policy.set, so a field
// added here shows up in both operations.
struct WPPolicyRow {
  std::string Site, Account;
  WPPolicy Policy;
  // Policy is held by value and has no way to say that a site stored none of its own. This flag
  // carries that distinction beside it.
  bool Default = false;
};
KV_RECORD(WPPolicyRow, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Policy, R"(json:"policy")"), KV_FIELD(Default, R"(json:"default")"));

// Elements are whole rows and not bare policies, so each policy stays tied to its site and
// account.
struct WPPolicyList : std::vector<WPPolicyRow> {
  std::string Text() const;
};

// A partial update. An empty string means the setting was not given, which differs from "none", a
// real choice that turns updates off. Passing just --plugins security leaves Core and Themes
// empty, and code that treated empty as "none" would wipe two settings the caller did not mention.
struct WPPolicySetParams {
  // Plugins sets the rule for plugins in general, while Plugin and Verb go together to override it
  // for one slug. Verb has the extra value "clear", which removes the override; that is not the
  // same as "none", which keeps an override that blocks updates. Safe left empty must not be read
  // as "off".
  std::string Site, Core, Plugins, Themes, Plugin, Verb, Safe;
  // A real bool, unlike the "on"/"off" strings used for switches in the other parameter records,
  // so it has no enum tag and can be tested directly.
  bool Reset = false;
};
KV_RECORD(WPPolicySetParams,
          KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"Site id, e.g. example.com or example.com/blog")~"),
          KV_FIELD(Core, R"~(json:"core" cli:"core" default:"" enum:"none,minor,all" doc:"How WordPress core is updated")~"),
          KV_FIELD(Plugins, R"~(json:"plugins" cli:"plugins" default:"" enum:"none,security,all" doc:"How plugins are updated")~"),
          KV_FIELD(Themes, R"~(json:"themes" cli:"themes" default:"" enum:"none,security,all" doc:"How themes are updated")~"),
          KV_FIELD(Plugin, R"~(json:"plugin" cli:"plugin" default:"" doc:"Plugin slug to override (with --verb)")~"),
          KV_FIELD(Verb, R"~(json:"verb" cli:"verb" default:"" enum:"none,security,all,clear" doc:"Verb for --plugin; clear removes the override")~"),
          KV_FIELD(Safe, R"~(json:"safe" cli:"safe" default:"" enum:"on,off" doc:"Run policy updates through the snapshot-and-rollback pipeline (default on)")~"),
          KV_FIELD(Reset, R"~(json:"reset" cli:"reset" doc:"Forget this site's policy and follow the platform default again")~"));

// Site, Account and All choose the sites at three widths: one, those of an account, or all managed
// sites on the node. All three start empty or off, so no sites are chosen by default.
struct WPPolicyApplyParams {
  std::string Site, Account, All = "off", DryRun = "off";
  // Zero means no limit, not zero sites. With 10 sites selected, a limit of 3 stops after the
  // third and 0 goes through all 10.
  int64_t Limit = 0;
};
KV_RECORD(WPPolicyApplyParams, KV_FIELD(Site, R"~(json:"site" cli:"site" default:"" doc:"One site by id")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" default:"" doc:"Every managed site of this account")~"),
          KV_FIELD(All, R"~(json:"all" cli:"all" default:"off" enum:"on,off" doc:"Every managed site on this node")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" default:"off" enum:"on,off" doc:"Report what the policy would update and change nothing")~"),
          KV_FIELD(Limit, R"~(json:"limit" cli:"limit" default:"0" doc:"Stop after this many sites (0 = no limit)")~"));

// Holds complete run records, so the answer grows with the number of sites handled. The counters
// are separate fields that nothing here derives from Runs; code that adds a run has to update them
// itself.
struct WPPolicyApplyResult {
  std::vector<WPRun> Runs;
  std::map<std::string, std::string> Skipped;
  int64_t Updated = 0, Failed = 0;
  std::string Text() const;
};
KV_RECORD(WPPolicyApplyResult, KV_FIELD(Runs, R"(json:"runs")"), KV_FIELD(Skipped, R"(json:"skipped,omitempty")"),
          KV_FIELD(Updated, R"(json:"updated")"), KV_FIELD(Failed, R"(json:"failed")"));

// One flat record shared by four actions: "update", "secure", "policy" and "cron". Sites does not
// widen the selection but narrows it to the ids listed.
struct WPBulkParams {
  // Set and State start with real values, so they are filled in whatever the action is. With
  // action "update", Set still reads "critical"; its being non-empty does not mean the caller
  // asked for hardening. Look at Action first and read just the fields that belong to it.
  std::string Action, Site, Account, All = "off", Sites, Set = "critical", Core, Plugins, Themes, State = "on";
  int64_t Minutes = 0;
  // Has the same two values as Mode in WPSafeUpdateParams, but the finer settings there, such as
  // Snapshot, DBRollback and Refresh, have no counterpart here and cannot be chosen by a bulk
  // caller.
  std::string Mode = "in-place", DryRun = "off";
  int64_t Limit = 0;
};
KV_RECORD(WPBulkParams,
          KV_FIELD(Action, R"~(json:"action" arg:"1" enum:"update,secure,policy,cron" doc:"What to do to every selected site")~"),
          KV_FIELD(Site, R"~(json:"site" cli:"site" default:"" doc:"One site by id")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" default:"" doc:"Every managed site of this account")~"),
          KV_FIELD(All, R"~(json:"all" cli:"all" default:"off" enum:"on,off" doc:"Every managed site on this node")~"),
          KV_FIELD(Sites, R"~(json:"sites" cli:"sites" default:"" doc:"Comma-separated site ids to narrow the selection to")~"),
          KV_FIELD(Set, R"~(json:"set" cli:"set" default:"critical" enum:"critical,recommended,all" doc:"Which hardening set to apply (action=secure)")~"),
          KV_FIELD(Core, R"~(json:"core" cli:"core" default:"" enum:"none,minor,all" doc:"How WordPress core is updated (action=policy)")~"),
          KV_FIELD(Plugins, R"~(json:"plugins" cli:"plugins" default:"" enum:"none,security,all" doc:"How plugins are updated (action=policy)")~"),
          KV_FIELD(Themes, R"~(json:"themes" cli:"themes" default:"" enum:"none,security,all" doc:"How themes are updated (action=policy)")~"),
          KV_FIELD(State, R"~(json:"state" cli:"state" default:"on" enum:"on,off" doc:"Take the schedule over, or give it back (action=cron)")~"),
          KV_FIELD(Minutes, R"~(json:"minutes" cli:"minutes" default:"0" doc:"Cadence of the system schedule in minutes (action=cron)")~"),
          KV_FIELD(Mode, R"~(json:"mode" cli:"mode" default:"in-place" enum:"in-place,clone" doc:"Update in place, or try it on a staging copy first (action=update)")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" default:"off" enum:"on,off" doc:"Report what would happen to each site and change nothing")~"),
          KV_FIELD(Limit, R"~(json:"limit" cli:"limit" default:"0" doc:"Stop after this many sites (0 = no limit)")~"));

// The outcome for one site. Status is text here, unlike the numeric Status in the clone and push
// results.
struct WPBulkRow {
  std::string Site, Account, Status, Detail;
  bool Changed = false;
  // A string, not the complete WPRun that WPPolicyApplyResult carries, which keeps a row small
  // when many sites are handled.
  std::string Run;
  int64_t Seconds = 0;
};
KV_RECORD(WPBulkRow, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Detail, R"(json:"detail,omitempty")"),
          KV_FIELD(Changed, R"(json:"changed,omitempty")"), KV_FIELD(Run, R"(json:"run,omitempty")"),
          KV_FIELD(Seconds, R"(json:"seconds,omitempty")"));

struct WPBulkResult {
  std::string Action;
  bool DryRun = false;
  std::vector<WPBulkRow> Sites;
  // OK, Skipped and Failed are written even at zero, while Planned drops out. Nothing in the type
  // ties the counters to Sites, so code that appends a row must also raise the matching counter.
  int64_t OK = 0, Skipped = 0, Failed = 0, Planned = 0;
  std::string Text() const;
};
KV_RECORD(WPBulkResult, KV_FIELD(Action, R"(json:"action")"), KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"),
          KV_FIELD(Sites, R"(json:"sites")"), KV_FIELD(OK, R"(json:"ok")"), KV_FIELD(Skipped, R"(json:"skipped")"),
          KV_FIELD(Failed, R"(json:"failed")"), KV_FIELD(Planned, R"(json:"planned,omitempty")"));

}  // namespace kelvra::wpupdate

// Covers the three types above that derive from std::vector. The lines stand outside the namespace
// and therefore spell the type names in full; a new list type needs its own line here, just as a
// new record needs a KV_RECORD.
KV_LIST(kelvra::wpupdate::WPRunList, "WPRunList")
KV_LIST(kelvra::wpupdate::WPCloneList, "WPCloneList")
KV_LIST(kelvra::wpupdate::WPPolicyList, "WPPolicyList")
