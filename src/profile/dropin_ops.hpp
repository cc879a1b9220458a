// The drop-in operations: list the targets and the stored drop-ins, show,
// set, remove, list the history of and roll back one target's drop-in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "opreg/message.hpp"
#include "profile/dropin_targets.hpp"

namespace kelvra::profile {

// One target as it is reported to callers: what the catalogue says about it, joined with its state
// on this node. DropinList holds one per row and DropinView embeds one, so a field added here
// reaches both answers once it also has a KV_FIELD below.
struct DropinTargetView {
  std::string Name, Summary;
  // A list, because php and fpm render once per installed series while the other targets have one
  // path. An entry can also be text for the reader, such as "(no interpreter installed)", so don't
  // open these as files unchecked.
  std::vector<std::string> Paths;
  std::string Service;
  bool Reload = false;
  // With ConfigTest empty, the list row reads "health check + rollback" instead of "config test".
  std::string ConfigTest, HealthCheck, Comment, Note;
  std::optional<opreg::Message> SummaryMsg, HealthCheckMsg;
  // A row with both flags false prints a dash for its size and "not installed on this node"; one
  // with both true and Lines = 3 prints "3 lines".
  bool Present = false, Set = false;
  int64_t Lines = 0, Bytes = 0, Versions = 0;
};
KV_RECORD(DropinTargetView, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Summary, R"(json:"summary")"), KV_FIELD(Paths, R"(json:"paths")"), KV_FIELD(Service, R"(json:"service")"), KV_FIELD(Reload, R"(json:"reload")"), KV_FIELD(ConfigTest, R"(json:"config_test,omitempty")"), KV_FIELD(HealthCheck, R"(json:"health_check,omitempty")"), KV_FIELD(Comment, R"(json:"comment")"), KV_FIELD(Note, R"(json:"note,omitempty")"), KV_FIELD(SummaryMsg, R"(json:"summary_msg,omitempty")"), KV_FIELD(HealthCheckMsg, R"(json:"health_check_msg,omitempty")"), KV_FIELD(Present, R"(json:"present")"), KV_FIELD(Set, R"(json:"set")"), KV_FIELD(Lines, R"(json:"lines,omitempty")"), KV_FIELD(Bytes, R"(json:"bytes,omitempty")"), KV_FIELD(Versions, R"(json:"versions")"));

struct DropinRuleView {
  std::string Class, Why;
};
KV_RECORD(DropinRuleView, KV_FIELD(Class, R"(json:"class")"), KV_FIELD(Why, R"(json:"why")"));

struct DropinList {
  std::string Node;
  std::vector<DropinTargetView> Targets;
  std::vector<DropinRuleView> Forbidden;
  std::string Text() const;
};
KV_RECORD(DropinList, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Targets, R"(json:"targets")"),
          KV_FIELD(Forbidden, R"(json:"forbidden")"));

struct DropinView {
  DropinTargetView View;  // its fields at the top level of the object
  std::string Content;
  // Text() prints these after Content, as "REFUSED: " followed by the violation's Error().
  std::vector<DropinViolation> Violations;
  std::vector<DropinRuleView> Forbidden;
  std::string Text() const;
};
// Embedding puts the view's names beside these three, so a new DropinTargetView field must not be
// called content, violations or forbidden in JSON.
KV_RECORD(DropinView, KV_EMBED(View), KV_FIELD(Content, R"(json:"content")"),
          KV_FIELD(Violations, R"(json:"violations,omitempty")"), KV_FIELD(Forbidden, R"(json:"forbidden,omitempty")"));

struct DropinVersionView {
  // Version is a position, not a lasting identity: 1 is the newest kept text, and the next save
  // that rotates moves it to 2.
  int64_t Version = 0, Lines = 0, Bytes = 0;
  std::string First;
};
KV_RECORD(DropinVersionView, KV_FIELD(Version, R"(json:"version")"), KV_FIELD(Lines, R"(json:"lines")"),
          KV_FIELD(Bytes, R"(json:"bytes")"), KV_FIELD(First, R"(json:"first")"));

struct DropinHistoryView {
  std::string Target, Current;
  std::vector<DropinVersionView> Versions;
  std::string Text() const;
};
KV_RECORD(DropinHistoryView, KV_FIELD(Target, R"(json:"target")"), KV_FIELD(Current, R"(json:"current")"),
          KV_FIELD(Versions, R"(json:"versions")"));

struct DropinListParams {};
KV_RECORD(DropinListParams);
struct DropinTargetsParams {};
KV_RECORD(DropinTargetsParams);
struct DropinShowParams {
  std::string Target;
};
KV_RECORD(DropinShowParams,
          KV_FIELD(Target, R"(json:"target" arg:"1" doc:"Service: nginx, apache, php, mariadb or valkey")"));
struct DropinSetParams {
  // File is meant for the command line: dropinSet given Content "x" together with a File path
  // answers malformed_request on content_file.
  std::string Target, Content, File, Note;
};
KV_RECORD(DropinSetParams,
          KV_FIELD(Target, R"(json:"target" arg:"1" doc:"Service: nginx, apache, php, mariadb or valkey")"),
          KV_FIELD(Content, R"(json:"content" cli:"-" doc:"The drop-in text")"),
          KV_FIELD(File, R"x(json:"content_file" cli:"file" doc:"Read the drop-in from this file (default: stdin). Command line only")x"),
          KV_FIELD(Note, R"(json:"note" cli:"note" doc:"Why this drop-in exists; kept with it")"));
struct DropinRemoveParams {
  std::string Target;
};
KV_RECORD(DropinRemoveParams, KV_FIELD(Target, R"(json:"target" arg:"1" doc:"Service whose drop-in to remove")"));
struct DropinHistoryParams {
  std::string Target;
};
KV_RECORD(DropinHistoryParams, KV_FIELD(Target, R"(json:"target" arg:"1" doc:"Service whose kept versions to list")"));
struct DropinRollbackParams {
  std::string Target;
  // The 0 here and the default of 1 in the tag differ: code that fills this struct itself gets 0
  // unless it sets a version.
  int64_t Version = 0;
};
KV_RECORD(DropinRollbackParams, KV_FIELD(Target, R"(json:"target" arg:"1" doc:"Service to roll back")"),
          KV_FIELD(Version, R"x(json:"version" cli:"version" default:"1" doc:"Which kept version to restore (1 = the most recent previous)")x"));

base::Result<DropinList> dropinList(opreg::Ctx& ctx, const DropinListParams&);
base::Result<DropinList> dropinTargets(opreg::Ctx& ctx, const DropinTargetsParams&);
base::Result<DropinView> dropinShow(opreg::Ctx& ctx, const DropinShowParams& p);
base::Result<DropinView> dropinSet(opreg::Ctx& ctx, const DropinSetParams& p);
base::Result<DropinView> dropinRemove(opreg::Ctx& ctx, const DropinRemoveParams& p);
base::Result<DropinHistoryView> dropinHistory(opreg::Ctx& ctx, const DropinHistoryParams& p);
// Version counts as in DropinHistoryView; asking for 6 when nothing is kept fails with "has 0 kept
// version(s)".
base::Result<DropinView> dropinRollback(opreg::Ctx& ctx, const DropinRollbackParams& p);
base::Result<base::Any> dropinCLIInput(const base::Any& params);

void registerDropins();
// Fills the node-wide reconcile's last step.
void registerDropinSteps();

}  // namespace kelvra::profile
