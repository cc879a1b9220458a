// The tool operations: the catalogue against this node (tool list, tool
// show), adding and removing a tool, and the single-tenant marker that
// Docker needs. The three mutations change node.yaml and then run the
// node-wide reconcile, whose tool step does the installing and removing.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::profile {

struct ToolListParams {};
KV_RECORD(ToolListParams);
struct ToolShowParams {
  std::string Tool;
};
KV_RECORD(ToolShowParams, KV_FIELD(Tool, R"(json:"tool" arg:"1" doc:"Tool to describe")"));
struct ToolAddParams {
  std::string Tool;
};
KV_RECORD(ToolAddParams, KV_FIELD(Tool, R"(json:"tool" arg:"1" doc:"Tool to install, e.g. git or node@24")"));
struct ToolRemoveParams {
  std::string Tool;
};
KV_RECORD(ToolRemoveParams, KV_FIELD(Tool, R"(json:"tool" arg:"1" doc:"Tool to remove, e.g. git or node@24")"));
struct ToolSingleTenantParams {
  std::string State;
};
KV_RECORD(ToolSingleTenantParams,
          KV_FIELD(State, R"x(json:"state" arg:"1" enum:"on,off" doc:"Mark this node single-tenant (on) or shared (off)")x"));

// One catalogue tool as this node sees it.
struct ToolView {
  std::string Name, Key, Summary, Series;
  std::vector<std::string> Available;
  bool Enabled = false;  // node.yaml lists it
  bool Present = false;  // its binaries are on disk
  std::vector<std::string> Binaries, Packages, Roles;
  bool DefaultHere = false;  // a role of this node brings it
  bool SingleTenant = false;
  std::string Blocked, Note;
};
KV_RECORD(ToolView, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Key, R"(json:"key")"),
          KV_FIELD(Summary, R"(json:"summary")"), KV_FIELD(Series, R"(json:"series,omitempty")"),
          KV_FIELD(Available, R"(json:"available,omitempty")"), KV_FIELD(Enabled, R"(json:"enabled")"),
          KV_FIELD(Present, R"(json:"present")"), KV_FIELD(Binaries, R"(json:"binaries,omitempty")"),
          KV_FIELD(Packages, R"(json:"packages,omitempty")"), KV_FIELD(Roles, R"(json:"roles,omitempty")"),
          KV_FIELD(DefaultHere, R"(json:"default_here")"), KV_FIELD(SingleTenant, R"(json:"single_tenant,omitempty")"),
          KV_FIELD(Blocked, R"(json:"blocked,omitempty")"), KV_FIELD(Note, R"(json:"note,omitempty")"));

struct ToolList {
  std::string Node;
  bool SingleTenantNode = false;
  std::vector<ToolView> Tools;
  std::string Text() const;
};
KV_RECORD(ToolList, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(SingleTenantNode, R"(json:"single_tenant_node")"),
          KV_FIELD(Tools, R"(json:"tools")"));

struct ToolResult {
  std::string Tool, Action, Detail;
  std::string Text() const;
};
KV_RECORD(ToolResult, KV_FIELD(Tool, R"(json:"tool")"), KV_FIELD(Action, R"(json:"action")"),
          KV_FIELD(Detail, R"(json:"detail")"));

// One view per catalogue tool, by name.
std::vector<ToolView> toolViewsFor(const state::NodeState& node);

base::Result<ToolList> toolList(opreg::Ctx& ctx, const ToolListParams&);
base::Result<ToolView> toolShow(opreg::Ctx& ctx, const ToolShowParams& p);
base::Result<ToolResult> toolAdd(opreg::Ctx& ctx, const ToolAddParams& p);
base::Result<ToolResult> toolRemove(opreg::Ctx& ctx, const ToolRemoveParams& p);
base::Result<ToolResult> toolSingleTenant(opreg::Ctx& ctx, const ToolSingleTenantParams& p);

void registerTools();

}  // namespace kelvra::profile
