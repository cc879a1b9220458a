// `kelvctl component deliver`: the delivered components installed here
// brought to the versions the node's channel offers, each plan screened by
// origin and installed through the verified install.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "update/packages.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::update {

struct NodeComponentDeliverParams {
  bool DryRun = false;
  std::string Packages;
};
KV_RECORD(NodeComponentDeliverParams,
          KV_FIELD(DryRun, R"T(json:"dry_run" cli:"dry-run" doc:"Say what would be installed and install nothing")T"),
          KV_FIELD(Packages, R"T(json:"packages" cli:"packages" doc:"Only these register packages, comma-separated (default: every delivered component installed here)")T"));

struct ComponentDeliveryView {
  std::string Channel;
  std::vector<std::string> Candidates, Delivered, Problems;
  bool DryRun = false;
  std::string Text() const;
};
KV_RECORD(ComponentDeliveryView, KV_FIELD(Channel, R"(json:"channel")"),
          KV_FIELD(Candidates, R"(json:"candidates,omitempty")"), KV_FIELD(Delivered, R"(json:"delivered,omitempty")"),
          KV_FIELD(Problems, R"(json:"problems,omitempty")"), KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"));

base::Result<ComponentDeliveryView> nodeComponentDeliver(opreg::Ctx& ctx, const NodeComponentDeliverParams& p);
// The delivered components the text names, first appearance kept.
std::vector<std::string> parseDeliveryPackages(std::string_view text);
// "<name> <from> -> <to>", the plan's other own builds after " (with ", then
// the suffix.
std::string deliveryLine(const std::string& name, const std::string& from, const std::string& to,
                         const std::vector<aptChange>& own, std::string_view suffix);

}  // namespace kelvra::update
