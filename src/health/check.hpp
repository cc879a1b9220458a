// One check of the node doctor: what was looked at, whether it passed, and
// why, as a text and as translatable messages.
#pragma once

#include <string>
#include <vector>

#include "base/record.hpp"
#include "opreg/message.hpp"

namespace kelvra::health {

struct check {
  std::string Name;
  bool OK = false;
  std::string Detail;
  std::vector<opreg::Message> Msgs;
};
KV_RECORD(check, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(OK, R"(json:"ok")"), KV_FIELD(Detail, R"(json:"detail")"),
          KV_FIELD(Msgs, R"(json:"msgs,omitempty")"));

// A failing check of one message; its detail is the message's text.
check failingCheck(std::string name, opreg::Message msg);

}  // namespace kelvra::health
