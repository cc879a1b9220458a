// The integrations view: the outside products the panel can offer on a
// node (the four addons and LiteSpeed Enterprise) with their labels, panel
// sections and driving operations, and for each whether it is enabled, can
// be carried, runs and is healthy here. The table is fixed; the views are
// built from the node record and the products' live state on every call,
// without the node write lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::addons {

// One row of the integrations table.
struct IntegrationSpec {
  std::string_view Name, LabelNL, LabelEN, Summary;
  std::string_view Kind;  // "addon" or "webserver"
  std::string_view Section;
  std::vector<std::string_view> Ops;
};

struct IntegrationView {
  std::string Name, LabelNL, LabelEN, Summary, Kind, Section;
  bool Enabled = false;
  bool Available = true;
  std::string Version;
  bool Running = false;
  bool Healthy = false;
  std::vector<std::string> Ops;
  std::string Detail;
  std::string InstallCommand;

  std::string Text() const;
};
KV_RECORD(IntegrationView, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(LabelNL, R"(json:"label_nl")"),
          KV_FIELD(LabelEN, R"(json:"label_en")"), KV_FIELD(Summary, R"(json:"summary")"),
          KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Section, R"(json:"section")"),
          KV_FIELD(Enabled, R"(json:"enabled")"), KV_FIELD(Available, R"(json:"available")"),
          KV_FIELD(Version, R"(json:"version,omitempty")"), KV_FIELD(Running, R"(json:"running")"),
          KV_FIELD(Healthy, R"(json:"healthy")"), KV_FIELD(Ops, R"(json:"ops,omitempty")"),
          KV_FIELD(Detail, R"(json:"detail,omitempty")"),
          KV_FIELD(InstallCommand, R"(json:"install_command,omitempty")"));

struct IntegrationList {
  std::vector<IntegrationView> Integrations;
  std::string Text() const;
};
KV_RECORD(IntegrationList, KV_FIELD(Integrations, R"(json:"integrations")"));

struct IntegrationListParams {};
KV_RECORD(IntegrationListParams);

struct IntegrationShowParams {
  std::string Integration;
};
KV_RECORD(IntegrationShowParams, KV_FIELD(Integration, R"(json:"integration" arg:"1" doc:"Integration to inspect")"));

// The row of that name, or not_found on "integration" naming the known ones.
base::Result<const IntegrationSpec*> integrationSpecFor(std::string_view name);
// The rows' names, sorted.
std::vector<std::string> integrationNames();
// The row's view on this node.
IntegrationView integrationViewOf(const state::NodeState& node, const IntegrationSpec& spec);

base::Result<IntegrationList> integrationList(opreg::Ctx& ctx, const IntegrationListParams& p);
base::Result<IntegrationView> integrationShow(opreg::Ctx& ctx, const IntegrationShowParams& p);

}  // namespace kelvra::addons
