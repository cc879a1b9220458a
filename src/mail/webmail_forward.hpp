// The node's private doors: loopback addresses only some system users may
// connect to, kept by nftables rules on the socket owner.
//
// The webmail's private door to Dovecot: a second loopback address,
// 127.0.0.143, that only root and the web applications' user may connect to.
// Dovecot believes the client address a webmail states in its IMAP ID only
// on that address, and only while the firewall rule stands both in the saved
// ruleset and in the kernel; otherwise everything stays on the ordinary,
// untrusted loopback.
//
// The relay door, 127.0.0.25, which only root and the list manager's user
// (mlmmj, whose list mail goes out over SMTP) may connect to: Postfix relays
// for what arrives there without a login, and for nothing else that comes
// over the loopback without one. Its port is 24 ("any private mail
// system"), below 1024: only root binds it, so no account's process takes
// Postfix's place there, and mlmmj's list mail, while Postfix restarts. The list manager is pointed there only
// while the door is in force, and Postfix listens there only then.
//
// Nothing here reports an error: every failure means "not in force".
//
// The hooks are set once at start (tests replace them). The once-flag is a
// plain process-wide value: callers run one at a time under the node write
// lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/model.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::mail {

inline constexpr std::string_view kWebmailDoor = "127.0.0.143";
inline constexpr std::string_view kRelayDoor = "127.0.0.25";
inline constexpr int kRelayDoorPort = 24;
// postsrsd 1.x answers Postfix's tcp tables, the forward one and the reverse
// one on a port each: on an address of their own, and on ports below 1024,
// which only root binds.
inline constexpr std::string_view kSRSDoor = "127.0.0.26";
inline constexpr int kSRSForwardPort = 1001;
inline constexpr int kSRSReversePort = 1002;

struct DoorHooks {
  // The uid of kelvra-webapps, when that user exists.
  std::function<std::optional<int64_t>()> webappsUIDLookup;
  // The uid of mlmmj, when that user exists.
  std::function<std::optional<int64_t>()> listUIDLookup;
  // The uid of postfix, when that user exists.
  std::function<std::optional<int64_t>()> postfixUIDLookup;
  // Whether the door stands in the ruleset and the kernel, applying the
  // firewall at most once per process to bring it there.
  std::function<bool(const opreg::Ctx* ctx, const state::NodeState& node, const firewall::LocalDoor& door)> doorInForce;
  // The firewall's apply (firewall::ApplyFirewall).
  std::function<base::Result<void>(const opreg::Ctx* ctx, const state::NodeState& node)> applyFirewall;
};
DoorHooks& doorHooks();

// The door when webmail is chosen, the firewall provider is nftables (empty
// counts as nftables) and kelvra-webapps exists.
std::optional<firewall::LocalDoor> webmailDoorFor(const state::NodeState* node);
// The door's address while it is in force, else empty.
std::string webmailForwardIP(const opreg::Ctx* ctx, const state::NodeState& node);
// The relay door on a mail node whose provider is nftables, when mlmmj exists.
std::optional<firewall::LocalDoor> relayDoorFor(const state::NodeState* node);

// The door of postsrsd 1.x's lookups, which root and Postfix alone pass: on
// a mail node whose firewall provider is nftables, when the installed
// postsrsd is 1.x (`speaks1`) and the postfix user exists. postsrsd 2
// answers on a socket in Postfix's own directory and needs none.
std::optional<firewall::LocalDoor> srsDoorFor(const state::NodeState* node, bool speaks1);
// The relay door's address while it is in force, else empty.
std::string nodeRelayIP(const opreg::Ctx* ctx, const state::NodeState& node);
// /etc/nftables.conf holds both the door's accept and reject rules.
bool doorInRuleset(const firewall::LocalDoor& door);
// `nft list chain inet filter output` shows the accept rule with exactly the
// door's uids and a reject rule.
bool doorInKernel(const firewall::LocalDoor& door);
// The rule line's `skuid { ... }` set holds exactly the wanted uids.
bool sameUIDs(std::string_view line, const std::vector<int64_t>& uids);
// The default doorInForce; its once-flag is cleared by resetDoorOnce (tests).
bool doorInForceOnce(const opreg::Ctx* ctx, const state::NodeState& node, const firewall::LocalDoor& door);
void resetDoorOnce();

}  // namespace kelvra::mail
