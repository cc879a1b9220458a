/*
 * Implements the node record's own logic: reading and writing its YAML file, and answering
 * questions about its mail, role and tool sections. Loading runs from ReadNodeText through
 * DecodeNode, so text already at hand can be decoded without touching the file. The setters change
 * only the record in memory; nothing reaches the disk until Save.
 */
#include "state/node.hpp"
#include "state/node_text.hpp"

#include <algorithm>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "state/store.hpp"
#include "yaml/yaml.hpp"

namespace kelvra::state {
namespace {

std::string NodePath() { return paths::Etc() + "/node.yaml"; }

// An empty text is blank too, as the search then also finds nothing.
bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

}  // namespace

std::string AgentConfig::CAAddress() const {
  if (CAHost.empty()) return "";
  return base::Sprintf("%s:%d", CAHost, CAPort != 0 ? CAPort : int64_t{9443});
}

MailLimits MailLimits::Merge(const MailLimits* o) const {
  // Zero means "not set" here, so an override can lift a limit with -1 but cannot bring back the
  // default. Mailbox 200 and Account 500 merged with Mailbox 0 and Account -1 give 200 and -1.
  if (!o) return *this;
  MailLimits m = *this;
  if (o->Mailbox != 0) m.Mailbox = o->Mailbox;
  if (o->Account != 0) m.Account = o->Account;
  if (o->Node != 0) m.Node = o->Node;
  if (o->Burst != 0) m.Burst = o->Burst;
  return m;
}

const MailGatewayConn* MailConfig::Conn(std::string_view id) const {
  if (id.empty()) return nullptr;
  for (auto& c : Gateways)
    if (c.ID == id) return &c;
  return nullptr;
}

MailGatewayConn* MailConfig::Conn(std::string_view id) {
  // Casting const away is valid because the receiver itself is not const. The pointer refers into
  // Gateways and dangles once that list reallocates.
  return const_cast<MailGatewayConn*>(static_cast<const MailConfig*>(this)->Conn(id));
}

bool NodeState::IsSetUp() const { return !Blank(Hostname) || !Roles.empty() || !Blank(Agent.CAHost); }

bool NodeState::HasRole(std::string_view role) const {
  return std::find(Roles.begin(), Roles.end(), role) != Roles.end();
}

bool NodeState::HasTool(std::string_view entry) const {
  return std::find(Tools.begin(), Tools.end(), entry) != Tools.end();
}

bool NodeState::AddTool(std::string_view entry) {
  if (HasTool(entry)) return false;
  Tools.emplace_back(entry);
  // Sorting happens only on an actual addition; a repeated entry leaves the list as it was.
  std::sort(Tools.begin(), Tools.end());
  return true;
}

bool NodeState::RemoveTool(std::string_view entry) {
  const size_t before = Tools.size();
  std::erase(Tools, entry);
  return Tools.size() != before;
}

bool NodeState::RolePlaceable(std::string_view role) const {
  if (!HasRole(role)) return false;
  auto it = Placement.find(std::string(role));
  // An entry without a value falls through to true, just like a missing entry.
  if (it != Placement.end() && it->second.Placeable) return *it->second.Placeable;
  return true;
}

std::vector<std::string> NodeState::UnplaceableRoles() const {
  std::vector<std::string> out;
  for (auto& r : Roles)
    if (!RolePlaceable(r)) out.push_back(r);
  std::sort(out.begin(), out.end());
  return out;
}

void NodeState::SetRolePlaceable(const std::string& role, bool placeable) {
  if (placeable) {
    // True is stored as no entry at all, which keeps the placement map down to exceptions.
    Placement.erase(role);
  } else {
    Placement[role] = RolePlacement{false};
  }
}

base::Result<void> NodeState::Save() const { return saveYAML(NodePath(), *this); }

base::Result<std::string> ReadNodeText() {
  auto text = base::ReadFile(NodePath());
  // Only a missing file gets the set-up hint; other read errors pass through unchanged.
  if (!text && IsMissing(text.error()))
    return base::Fail(base::New(
        "node not set up — run first: kelvctl setup --profile shared (kelvctl profile list names them), or kelvctl "
        "setup --roles web,db"));
  return text;
}

base::Result<NodeState> DecodeNode(std::string_view text) {
  NodeState n;
  if (auto r = yaml::Unmarshal(text, n); !r) return base::Fail(r.error());
  return n;
}

base::Result<NodeState> LoadNode() {
  auto text = ReadNodeText();
  if (!text) return base::Fail(text.error());
  return DecodeNode(*text);
}

}  // namespace kelvra::state
