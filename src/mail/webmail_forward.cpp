/*
 * Decides whether a local address reserved for certain users may be used, and hands it out only
 * once the firewall guards it. The door functions describe the wanted rule, or nothing where the
 * node does not call for it. nodeRelayIP and webmailForwardIP then ask the doorInForce hook, by
 * default doorInForceOnce, which compares the rule with the loaded rules and the saved file. An
 * empty address tells the caller to do without the door.
 */
#include "mail/webmail_forward.hpp"

#include <re2/re2.h>

#include <set>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "firewall/desired.hpp"
#include "sys/account.hpp"
#include "sys/run.hpp"

namespace kelvra::mail {

namespace {

bool g_applied = false;

}  // namespace

DoorHooks& doorHooks() {
  // One object for the whole process, returned by reference: a hook replaced by a caller stays
  // replaced for later calls.
  static DoorHooks hooks{
      .webappsUIDLookup = []() -> std::optional<int64_t> {
        auto ids = sys::userIDs("kelvra-webapps");
        if (!ids) return std::nullopt;
        return ids->uid;
      },
      .listUIDLookup = []() -> std::optional<int64_t> {
        auto ids = sys::userIDs("mlmmj");
        if (!ids) return std::nullopt;
        return ids->uid;
      },
      .postfixUIDLookup = []() -> std::optional<int64_t> {
        auto ids = sys::userIDs("postfix");
        if (!ids) return std::nullopt;
        return ids->uid;
      },
      .doorInForce = doorInForceOnce,
      .applyFirewall = [](const opreg::Ctx* ctx, const state::NodeState& node) {
        return firewall::ApplyFirewall(ctx, node);
      },
  };
  return hooks;
}

std::optional<firewall::LocalDoor> webmailDoorFor(const state::NodeState* node) {
  if (!node || node->Webapps.Webmail.empty() || node->Firewall.Backend() != "nftables") return std::nullopt;
  auto uid = doorHooks().webappsUIDLookup();
  if (!uid) return std::nullopt;
  // Root is admitted beside the service's own user. These uids are what sameUIDs later expects in
  // the loaded rule, so a service user recreated with another uid makes the old rule stop
  // counting.
  return firewall::LocalDoor{std::string(kWebmailDoor), {0, *uid},
                             "webmail's private door to Dovecot — see docs/mail.md"};
}

std::optional<firewall::LocalDoor> relayDoorFor(const state::NodeState* node) {
  if (!node || !node->HasRole("mail") || node->Firewall.Backend() != "nftables") return std::nullopt;
  auto uid = doorHooks().listUIDLookup();
  if (!uid) return std::nullopt;
  return firewall::LocalDoor{std::string(kRelayDoor), {0, *uid},
                             "the node's own services' door to Postfix's relay (mlmmj's list mail)"};
}

std::optional<firewall::LocalDoor> srsDoorFor(const state::NodeState* node, bool speaks1) {
  if (!speaks1 || !node || !node->HasRole("mail") || node->Firewall.Backend() != "nftables") return std::nullopt;
  auto uid = doorHooks().postfixUIDLookup();
  if (!uid) return std::nullopt;
  return firewall::LocalDoor{std::string(kSRSDoor), {0, *uid}, "postsrsd's lookups, for Postfix alone"};
}

// Asking for the address can change the system: with the default hook, a missing door may cause
// the firewall to be applied.
std::string nodeRelayIP(const opreg::Ctx* ctx, const state::NodeState& node) {
  auto door = relayDoorFor(&node);
  if (!door || !doorHooks().doorInForce(ctx, node, *door)) return "";
  return door->Address;
}

std::string webmailForwardIP(const opreg::Ctx* ctx, const state::NodeState& node) {
  auto door = webmailDoorFor(&node);
  if (!door || !doorHooks().doorInForce(ctx, node, *door)) return "";
  return door->Address;
}

bool doorInRuleset(const firewall::LocalDoor& door) {
  auto text = base::ReadFile(paths::At("/etc/nftables.conf"));
  if (!text) return false;
  return text->find("daddr " + door.Address + " meta skuid") != std::string::npos &&
         text->find("daddr " + door.Address + " reject") != std::string::npos;
}

bool doorInKernel(const firewall::LocalDoor& door) {
  sys::Captured out = sys::Output("nft", {"list", "chain", "inet", "filter", "output"});
  if (out.err) return false;
  bool accept = false, reject = false;
  std::string_view rest = out.text;
  std::string mark = "daddr " + door.Address;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.find(mark) == std::string_view::npos) continue;
    if (line.find("skuid") != std::string_view::npos && line.find("accept") != std::string_view::npos) {
      // An accept for other uids is passed over, not taken as a refusal, since a later line may
      // still match.
      if (sameUIDs(line, door.UIDs)) accept = true;
    } else if (line.find("reject") != std::string_view::npos) {
      reject = true;
    }
  }
  // An accept alone would not keep other users out, and a reject alone would shut out the service
  // too.
  return accept && reject;
}

// Compares as sets, so "skuid { 998, 0 }" equals {0, 998}. A rule without braces, or with a user
// name in place of a number, gives false. The uids passed in must be distinct, because their count
// is compared with that of a set.
bool sameUIDs(std::string_view line, const std::vector<int64_t>& uids) {
  static const RE2 re(R"(skuid\s*\{([^}]*)\})");
  std::string set;
  if (!RE2::PartialMatch(line, re, &set)) return false;
  std::set<int64_t> got;
  std::string_view rest = set;
  while (true) {
    size_t comma = rest.find(',');
    auto n = base::ParseInt(base::ascii::TrimSpace(rest.substr(0, comma)));
    if (!n) return false;
    got.insert(*n);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (got.size() != uids.size()) return false;
  for (int64_t u : uids)
    if (!got.contains(u)) return false;
  return true;
}

bool doorInForceOnce(const opreg::Ctx* ctx, const state::NodeState& node, const firewall::LocalDoor& door) {
  // The kernel shows what holds now, the file what a reload of nftables would bring back; a door
  // missing from either is not in force.
  if (doorInKernel(door) && doorInRuleset(door)) return true;
  if (g_applied) return false;
  // Set before the attempt, so a failed one is not repeated. The flag is shared by all doors: once
  // one door has used the attempt, another missing door is simply reported as not in force.
  g_applied = true;
  if (!doorHooks().applyFirewall(ctx, node)) return false;
  return doorInKernel(door) && doorInRuleset(door);
}

// Allows one more attempt; without this call the first one stands for the life of the process.
void resetDoorOnce() { g_applied = false; }

}  // namespace kelvra::mail
