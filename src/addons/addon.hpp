// Addons: outside vendors' products that the node installs, tracks, opens in
// the firewall and removes on the administrator's request. This header holds
// what every driver shares: the driver contract and its registry, the views
// the addon operations answer with, the allowlist syntax and the addon step
// of the node-wide reconcile.
//
// Threads: the driver registry is filled once during start-up registration,
// before any operation runs, and only read afterwards; it takes no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "opreg/message.hpp"
#include "state/account.hpp"
#include "state/node.hpp"

namespace kelvra::addons {

using state::Addon;
using state::AddonPort;

// One preflight row: what was tested and what was found.
struct AddonCheck {
  std::string Name;
  bool OK = false;
  std::string Detail;
  std::shared_ptr<opreg::Message> DetailMsg;  // absent for rows without a translatable text
};
KV_RECORD(AddonCheck, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(OK, R"(json:"ok")"),
          KV_FIELD(Detail, R"(json:"detail")"), KV_FIELD(DetailMsg, R"(json:"detail_msg,omitempty")"));

// The live state of an installed addon, asked once per view.
struct AddonRuntime {
  std::string Service;  // the product's main service; empty when it has none
  bool Running = false;
  std::string Version;  // what the product reports now; empty when it reports none
  std::string Detail;
};

// The parameters of addon.install; every driver is handed the whole record.
struct AddonInstallParams {
  std::string Addon;
  std::string Allow;
  std::string PHP;
  std::string Hostname;
  bool Force = false;
};
KV_RECORD(AddonInstallParams, KV_FIELD(Addon, R"(json:"addon" arg:"1" doc:"Addon to install")"),
          KV_FIELD(Allow, R"(json:"allow" cli:"allow" doc:"Comma-separated IPs/CIDRs allowed to reach the addon's ports")"),
          KV_FIELD(PHP, R"~(json:"php" cli:"php" doc:"Installatron: the kelvra-php series to run it on (default: the newest series ionCube supports)")~"),
          KV_FIELD(Hostname, R"~(json:"hostname" cli:"hostname" doc:"Installatron: hostname for the managed web UI (default: <node>/installatron)")~"),
          KV_FIELD(Force, R"(json:"force" cli:"force" doc:"Re-run the vendor installer even though the addon is already registered")"));

// The driver contract. A driver keeps no state between calls.
class addonDriver {
 public:
  virtual ~addonDriver() = default;
  // Installs the product after the preflight passed, filling the record's
  // Version and Settings. On error the framework calls Remove with the same
  // record.
  virtual base::Error Install(opreg::Ctx& ctx, state::NodeState& node, const AddonInstallParams& params,
                              Addon& record) = 0;
  virtual std::string Name() const = 0;
  // The ports a new record starts with, default allowlists included.
  virtual std::vector<AddonPort> Ports() const = 0;
  // Inspects the node without changing it: one row per condition, in order.
  virtual std::vector<AddonCheck> Preflight(const state::NodeState& node, const AddonInstallParams& params) const = 0;
  // Uninstalls the product, coping with a partly installed one.
  virtual base::Error Remove(opreg::Ctx& ctx, state::NodeState& node, const Addon& record) = 0;
  virtual AddonRuntime Runtime(const state::NodeState& node, const Addon& record) const = 0;
  virtual std::string Summary() const = 0;
};

// Enters a driver under its own Name; registration only.
void registerAddonDriver(std::unique_ptr<addonDriver> driver);
// The registered names, sorted.
std::vector<std::string> addonNames();
// The driver of that name, or not_found on "addon" naming the known ones.
base::Result<addonDriver*> addonDriverFor(std::string_view name);

struct AddonPortStatus {
  int64_t Port = 0;
  std::string Proto;
  std::string Label;
  bool Listening = false;
  std::vector<std::string> AllowFrom;
};
KV_RECORD(AddonPortStatus, KV_FIELD(Port, R"(json:"port")"), KV_FIELD(Proto, R"(json:"proto")"),
          KV_FIELD(Label, R"(json:"label,omitempty")"), KV_FIELD(Listening, R"(json:"listening")"),
          KV_FIELD(AllowFrom, R"(json:"allow_from,omitempty")"));

// One addon as the operations show it.
struct AddonView {
  std::string Name;
  std::string Summary;
  bool Installed = false;
  std::string Version;
  std::string InstalledAt;
  std::string Service;
  bool Running = false;
  std::vector<AddonPortStatus> Ports;
  std::map<std::string, std::string> Settings;
  std::string Detail;
  std::vector<AddonCheck> Preflight;
  bool Healthy = false;

  std::string Text() const;
  // 1 for an installed addon that is not healthy.
  int ExitCode() const { return Installed && !Healthy ? 1 : 0; }
};
KV_RECORD(AddonView, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Summary, R"(json:"summary")"),
          KV_FIELD(Installed, R"(json:"installed")"), KV_FIELD(Version, R"(json:"version,omitempty")"),
          KV_FIELD(InstalledAt, R"(json:"installed_at,omitempty")"), KV_FIELD(Service, R"(json:"service,omitempty")"),
          KV_FIELD(Running, R"(json:"running")"), KV_FIELD(Ports, R"(json:"ports,omitempty")"),
          KV_FIELD(Settings, R"(json:"settings,omitempty")"), KV_FIELD(Detail, R"(json:"detail,omitempty")"),
          KV_FIELD(Preflight, R"(json:"preflight,omitempty")"), KV_FIELD(Healthy, R"(json:"healthy")"));

struct AddonList {
  std::vector<AddonView> Addons;
  std::string Text() const;
};
KV_RECORD(AddonList, KV_FIELD(Addons, R"(json:"addons")"));

// The view of one addon as the node record stands in memory; preflight rows
// only for an addon that is not installed, and only when asked.
AddonView addonViewOf(const state::NodeState& node, const addonDriver& driver, bool withPreflight);

// Comma-separated addresses and CIDR blocks, kept as typed, in order; the
// first other item fails invalid_parameter on "allow".
base::Result<std::vector<std::string>> parseAllowlist(std::string_view text);

// The addon step of the node-wide reconcile: the drivers' own steps, in
// order, on a node with at least one addon record.
base::Error reconcileAddons(opreg::Ctx& ctx, state::NodeState& node, const std::vector<state::Account>& accounts);

}  // namespace kelvra::addons
