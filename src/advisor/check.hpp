// The node doctor's rows: one NodeCheck per check, gathered into NodeHealth.
// Subsystems build their rows with Name, OK, Warn and detail messages; the
// doctor fills in the rest. Values only.
#pragma once

#include <string>
#include <vector>

#include "base/record.hpp"
#include "opreg/message.hpp"

namespace kelvra::advisor {

struct NodeCheck {
  std::string ID, Name, Level, Category, Severity;
  bool OK = false;
  std::string Detail;
  std::vector<opreg::Message> DetailMsgs;
  bool Warn = false;
  std::string Advice, ActionLink;

  // Appends translatable detail messages; Detail becomes their joined
  // English texts, unless the row already had a plain Detail, which then
  // grows by the new texts.
  void addDetail(const std::vector<opreg::Message>& msgs);
};
KV_RECORD(NodeCheck, KV_FIELD(ID, R"(json:"id,omitempty")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Level, R"(json:"level,omitempty")"), KV_FIELD(Category, R"(json:"category,omitempty")"),
          KV_FIELD(Severity, R"(json:"severity,omitempty")"), KV_FIELD(OK, R"(json:"ok")"),
          KV_FIELD(Detail, R"(json:"detail")"), KV_FIELD(DetailMsgs, R"(json:"detail_msgs,omitempty")"),
          KV_FIELD(Warn, R"(json:"warn,omitempty")"), KV_FIELD(Advice, R"(json:"advice,omitempty")"),
          KV_FIELD(ActionLink, R"(json:"action_link,omitempty")"));

struct NodeHealth {
  bool Healthy = false;
  std::string Severity;
  std::vector<NodeCheck> Checks;
};
KV_RECORD(NodeHealth, KV_FIELD(Healthy, R"(json:"healthy")"), KV_FIELD(Severity, R"(json:"severity")"),
          KV_FIELD(Checks, R"(json:"checks")"));

}  // namespace kelvra::advisor
