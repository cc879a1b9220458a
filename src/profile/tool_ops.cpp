/*
 * Lists, adds and removes the tools of a node and switches its single-tenant marker. The node
 * state loaded from disk is what the operations work on: each change edits it in memory, then
 * saves it and reconciles the machine with it. The list and the single view are both built by
 * toolViewsFor, which joins the catalogue with what the node resolves to. Docker in the node state
 * is the single-tenant marker, and it decides whether single-tenant tools may be added.
 */
#include "profile/tool_ops.hpp"

#include <algorithm>
#include <map>

#include "base/fmt.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "profile/tools.hpp"
#include "state/account.hpp"
#include "state/errors.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::profile {

namespace {

constexpr const char* kNotSingleTenant = "this node is not marked single-tenant";

// Takes every node.yaml entry that stands for `key` off the list, the ones
// written another way ("Node:v22" for node@22) too. Whether any went.
bool unlist(state::NodeState& node, const std::string& key) {
  const size_t before = node.Tools.size();
  std::erase_if(node.Tools, [&](const std::string& t) {
    if (t == key) return true;
    // An entry that does not parse stands for no key and stays on the list.
    auto e = toolEntryFor(t);
    return e && e->Key == key;
  });
  return node.Tools.size() != before;
}

// Saves first, and a failed save stops before the machine is touched. A failed reconcile does not
// take the saved change back.
base::Error saveAndReconcile(opreg::Ctx& ctx, state::NodeState& node) {
  if (auto saved = node.Save(); !saved) return saved.error();
  return lifecycle::reconcile(ctx, node);
}

// The parsed tool of an add or remove: invalid_value on "tool".
base::Result<toolEntry> wantedTool(const std::string& tool) {
  auto e = toolEntryFor(tool);
  if (!e) return base::Fail(opreg::Fail("invalid_value", "tool", e.error().Message()));
  return e;
}

// Checks for root before node.yaml is read, so the operations that change the node fail early
// without it.
base::Result<state::NodeState> rootAndNode() {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  return state::LoadNode();
}

}  // namespace

// Gives one view for each catalogue entry, whether or not the node has the tool.
std::vector<ToolView> toolViewsFor(const state::NodeState& node) {
  std::map<std::string, std::string> keyOf;  // catalogue name → key; the last in key order wins
  for (const toolEntry& e : resolveTools(nullptr, node)) keyOf[e.Spec.Name] = e.Key;
  std::vector<ToolView> out;
  for (const auto& [name, spec] : ToolCatalog()) {
    // Starts from the last series in the catalogue, so a tool with a Runtime must list at least
    // one. The series the node uses, if there is one, replaces it below.
    toolEntry e{"", spec, spec.Runtime.empty() ? "" : spec.Series.back()};
    const auto mapped = keyOf.find(name);
    if (mapped != keyOf.end())
      if (auto parsed = ParseToolName(mapped->second)) e.Series = parsed->second;
    // Set only now, because the key depends on the final series, and present() and packages() are
    // called on the finished entry.
    e.Key = toolKey(spec, e.Series);
    ToolView v{.Name = name, .Key = e.Key, .Summary = spec.Summary, .Series = e.Series, .Available = spec.Series,
               .Enabled = mapped != keyOf.end(), .Present = e.present(), .Binaries = ToolBinaries(spec, e.Series),
               .Packages = e.packages(), .Roles = spec.Roles, .SingleTenant = spec.SingleTenant, .Note = spec.Note};
    v.DefaultHere = std::any_of(spec.Roles.begin(), spec.Roles.end(), [&](const std::string& r) { return node.HasRole(r); });
    if (spec.SingleTenant && !node.Docker) v.Blocked = kNotSingleTenant;
    out.push_back(std::move(v));
  }
  return out;
}

std::string ToolList::Text() const {
  std::vector<std::string> lines = {"Tools:"};
  for (const ToolView& v : Tools) {
    // Four states: enabled and present is "on", enabled but missing "!", present but not enabled
    // "·", and neither is blank.
    const char* mark = v.Enabled ? (v.Present ? "on" : " !") : (v.Present ? " ·" : "  ");
    // A tool with series shows them all, so node with 20 and 22 prints as "node (20, 22)"; others
    // show their key.
    const std::string column = v.Available.empty() ? v.Key : v.Name + " (" + textfmt::Join(v.Available, ", ") + ")";
    std::string remark;
    // The first match wins, so a blocked tool shows only that reason. The role remark is reached
    // only by a tool that is neither enabled nor present.
    if (!v.Blocked.empty()) remark = "  — " + v.Blocked;
    else if (v.Enabled && !v.Present) remark = "  — listed but not on the disk; run kelvctl reconcile";
    else if (v.Present && !v.Enabled) remark = "  — on the machine, but not from node.yaml; kelvctl leaves it alone";
    else if (v.DefaultHere && !v.Enabled) remark = "  — comes with a role this node has";
    lines.push_back(base::Sprintf("  %-2s %-16s %s%s", mark, column, v.Summary, remark));
  }
  lines.push_back("");
  lines.push_back("`on` is installed by Kelvra, `!` is listed in node.yaml but missing on");
  lines.push_back("disk, `·` is on the machine but not ours to remove.");
  lines.push_back(SingleTenantNode ? "This node is marked single-tenant: docker may be installed here."
                                   : "This node is shared: docker is refused (kelvctl tool single-tenant on).");
  return textfmt::Join(lines, "\n");
}

std::string ToolResult::Text() const {
  return Detail.empty() ? base::Sprintf("%s %s", Tool, Action) : base::Sprintf("%s %s — %s", Tool, Action, Detail);
}

base::Result<ToolList> toolList(opreg::Ctx&, const ToolListParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return ToolList{.Node = node->Hostname, .SingleTenantNode = node->Docker, .Tools = toolViewsFor(*node)};
}

base::Result<ToolView> toolShow(opreg::Ctx&, const ToolShowParams& p) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto parsed = ParseToolName(p.Tool);
  // A name that does not parse is not_found here, while add and remove report invalid_value for
  // it.
  if (!parsed) return base::Fail(opreg::Fail("not_found", "tool", parsed.error().Message()));
  // Matches by name only: a series in the request does not choose the one shown, which is the
  // node's own or the catalogue's last.
  for (ToolView& v : toolViewsFor(*node))
    if (v.Name == parsed->first.Name) return std::move(v);
  return base::Fail(opreg::Fail("not_found", "tool", base::Sprintf("unknown tool %q", p.Tool)));
}

base::Result<ToolResult> toolAdd(opreg::Ctx& ctx, const ToolAddParams& p) {
  auto node = rootAndNode();
  if (!node) return base::Fail(node.error());
  auto want = wantedTool(p.Tool);
  if (!want) return base::Fail(want.error());
  // Refused before the list is edited, so the node stays as it was.
  if (want->Spec.SingleTenant && !node->Docker)
    return base::Fail(opreg::Fail(
        "invalid_state", "tool",
        base::Sprintf("%s may only be installed on a node marked single-tenant. Mark it with `kelvctl tool "
                      "single-tenant on` — and only if this machine carries one customer: the docker socket is a "
                      "root shell for anyone who can open it, and no account on a shared node may be given it",
                      want->Spec.Name)));
  std::string replaced;
  // A tool with a Runtime keeps one series. With node@20 listed and node@22 wanted, node@20 goes
  // off the list and the result says "replaced node@20; " before the binaries. A series that is
  // not in node.yaml leaves replaced empty.
  if (!want->Spec.Runtime.empty())
    for (const toolEntry& e : resolveTools(&ctx, *node))
      if (e.Spec.Name == want->Spec.Name && e.Key != want->Key && unlist(*node, e.Key)) replaced = e.Key;
  // AddTool alone does not settle it: if the wanted key was already listed beside another series,
  // the list has still changed and must be saved.
  if (!node->AddTool(want->Key) && replaced.empty()) return ToolResult{want->Key, "already installed", ""};
  if (base::Error err = saveAndReconcile(ctx, *node)) return base::Fail(err);
  std::string detail = textfmt::Join(ToolBinaries(want->Spec, want->Series), ", ");
  if (!replaced.empty()) detail = "replaced " + replaced + "; " + detail;
  return ToolResult{want->Key, "installed", detail};
}

base::Result<ToolResult> toolRemove(opreg::Ctx& ctx, const ToolRemoveParams& p) {
  auto node = rootAndNode();
  if (!node) return base::Fail(node.error());
  auto want = wantedTool(p.Tool);
  if (!want) return base::Fail(want.error());
  std::string key = want->Key;
  // When the exact key is not listed, the key the node resolves for the same tool name is taken
  // instead. The result then names the key that was removed, not the one asked for.
  if (!node->HasTool(key))
    for (const toolEntry& e : resolveTools(&ctx, *node))
      if (e.Spec.Name == want->Spec.Name) key = e.Key;
  // A tool that is in use but has no entry in node.yaml ends here too, and nothing is saved.
  if (!unlist(*node, key)) return base::Fail(state::NotFound("tool %q is not installed on this node", p.Tool));
  if (base::Error err = saveAndReconcile(ctx, *node)) return base::Fail(err);
  return ToolResult{key, "removed", ""};
}

base::Result<ToolResult> toolSingleTenant(opreg::Ctx& ctx, const ToolSingleTenantParams& p) {
  auto node = rootAndNode();
  if (!node) return base::Fail(node.error());
  const bool on = p.State == "on";
  if (on) {
    auto accounts = state::ListAccounts();
    if (!accounts) return base::Fail(accounts.error());
    // None or one account is allowed. This comes before the unchanged check below, so "on" fails
    // with two accounts even if the node is already marked.
    if (accounts->size() > 1) {
      std::vector<std::string> names;
      for (const state::Account& a : *accounts) names.push_back(a.Username);
      // Sorted so that the message does not depend on the order in which accounts are listed.
      std::sort(names.begin(), names.end());
      return base::Fail(opreg::Fail(
          "invalid_state", "state",
          base::Sprintf("this node carries %d hosting accounts (%s), so it is not single-tenant. Move them off, or "
                        "run Docker on a node of its own",
                        names.size(), textfmt::Join(names, ", "))));
    }
  }
  if (node->Docker == on) return ToolResult{"single-tenant", "unchanged", ""};
  node->Docker = on;
  // Going back to shared also takes the single-tenant tools off the list, since toolAdd would
  // refuse them on such a node. Only those that were listed are logged.
  if (!on)
    for (const toolEntry& e : resolveTools(&ctx, *node))
      if (e.Spec.SingleTenant && unlist(*node, e.Key)) ctx.Logf("tool %s is removed with the single-tenant marker", e.Key);
  if (base::Error err = saveAndReconcile(ctx, *node)) return base::Fail(err);
  // Text() joins the first two parts, giving "node single-tenant" or "node shared".
  return ToolResult{"node", on ? "single-tenant" : "shared", ""};
}

// tool.remove has a path of its own and takes the tool as a parameter, not from the path. The
// operation tool.tenancy is reached on the command line as "tool single-tenant".
void registerTools() {
  opreg::Register<ToolListParams, ToolList>(
      {.Name = "tool.list", .Summary = "List the tools this node carries and the ones it can", .Method = "GET",
       .Path = "/v1/tools", .CLI = "tool list"},
      toolList);
  opreg::Register<ToolShowParams, ToolView>(
      {.Name = "tool.show", .Summary = "Describe one tool", .Method = "GET", .Path = "/v1/tools/{tool}",
       .CLI = "tool show"},
      toolShow);
  opreg::Register<ToolAddParams, ToolResult>(
      {.Name = "tool.add", .Summary = "Install a tool on this node", .Method = "POST", .Path = "/v1/tools",
       .CLI = "tool add", .Mutates = true, .AIHidden = true},
      toolAdd);
  opreg::Register<ToolRemoveParams, ToolResult>(
      {.Name = "tool.remove", .Summary = "Remove a tool from this node", .Method = "POST",
       .Path = "/v1/tools/remove", .CLI = "tool remove", .Mutates = true, .AIHidden = true},
      toolRemove);
  opreg::Register<ToolSingleTenantParams, ToolResult>(
      {.Name = "tool.tenancy", .Summary = "Mark this node single-tenant, or shared again", .Method = "PUT",
       .Path = "/v1/tools/single-tenant", .CLI = "tool single-tenant", .Mutates = true, .AIHidden = true},
      toolSingleTenant);
}

}  // namespace kelvra::profile
