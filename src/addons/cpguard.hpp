// The cPGuard addon: the vendor's malware scanner in its standalone profile.
// The node carries no control panel the vendor's installer recognises, so it
// renders what it knows (its websites and accounts) under
// /etc/kelvra/rendered/cpguard and points the installer at that; every node
// reconcile refreshes the files and adds the accounts' mailbox directories
// to the scanner's watch list. The product itself is managed from the
// vendor's portal; the node only listens on the agent port for it.
//
// The driver keeps no state; its calls run inside the addon operations and
// the node reconcile (under the node write lock) or, for Runtime and
// Preflight, in the read operations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "addons/addon.hpp"

namespace kelvra::addons {

inline constexpr std::string_view kCPGuardRendered = "/etc/kelvra/rendered/cpguard";
inline constexpr std::string_view kCPGuardDomainsJSON = "/etc/kelvra/rendered/cpguard/domains.json";
inline constexpr std::string_view kCPGuardUsersJSON = "/etc/kelvra/rendered/cpguard/users.json";
inline constexpr std::string_view kCPGuardRenderedIni = "/etc/kelvra/rendered/cpguard/cpguard.ini";
inline constexpr int64_t kCPGuardAgentPort = 9098;

class cpguardAddon final : public addonDriver {
 public:
  base::Error Install(opreg::Ctx& ctx, state::NodeState& node, const AddonInstallParams& params,
                      Addon& record) override;
  std::string Name() const override { return "cpguard"; }
  // 9098/tcp "agent", open to the vendor's management addresses.
  std::vector<AddonPort> Ports() const override;
  std::vector<AddonCheck> Preflight(const state::NodeState& node, const AddonInstallParams& params) const override;
  base::Error Remove(opreg::Ctx& ctx, state::NodeState& node, const Addon& record) override;
  AddonRuntime Runtime(const state::NodeState& node, const Addon& record) const override;
  std::string Summary() const override;
};

// One website of the rendered domains list.
struct cpguardDomain {
  std::string Domain, Docroot, User;
};
KV_RECORD(cpguardDomain, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Docroot, R"(json:"docroot")"),
          KV_FIELD(User, R"(json:"user")"));
// One hosting account of the rendered users list.
struct cpguardUser {
  std::string User, Email;
};
KV_RECORD(cpguardUser, KV_FIELD(User, R"(json:"user")"), KV_FIELD(Email, R"(json:"email")"));

// The value as JSON indented by two spaces with a line feed after it, at
// mode 0644, written only when its bytes change.
base::Error writeJSONIfChanged(const std::string& path, base::Ref value);
// domains.json, users.json and cpguard.ini from the node's websites and
// accounts; a listing error writes nothing.
base::Error renderCPGuardConfig(const state::NodeState& node);
// With a cpguard record: renders, and when domains.json or cpguard.ini
// changed, or the product's copy of the ini is not the rendered one, copies
// the ini to the product and makes it re-read it (a failed re-read only
// warns).
base::Error reconcileCPGuard(opreg::Ctx& ctx, const state::NodeState& node);
// Adds the accounts' mailbox directories that are missing from the watch
// list (never takes one off); reports nothing.
void cpguardWatchMail(opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Account>& accounts);
// /home/<user>/imap of each account that has it as a real directory, on a
// node with the mail role; none otherwise.
std::vector<std::string> cpguardMailPaths(const state::NodeState& node, const std::vector<state::Account>& accounts);
// The watched directories; -1 when the list cannot be read.
int64_t cpguardWatchCount();
// The product's version; empty when none can be read.
std::string cpguardVersion();
// Whether the vendor's installer has a profile for the release codename.
bool cpguardKnownRelease(std::string_view codename);
// TERM, up to 3 seconds for the product's processes to go, then KILL; warns
// about those that survive both.
void stopCPGuardProcesses(opreg::Ctx& ctx);
// The processes whose program lies under /opt/cpguard/ or /etc/cpguard/,
// this one aside, as decimal ids in listing order.
std::vector<std::string> cpguardPIDs();
// The first white-space field that, without one leading "v", begins with a
// digit and holds a "."; empty when none does.
std::string firstVersionField(std::string_view text);

}  // namespace kelvra::addons
