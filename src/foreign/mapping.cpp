#include "foreign/mapping.hpp"

#include <ctime>

#include "base/time.hpp"
#include "opreg/validator.hpp"

namespace kelvra::foreign {
namespace {

importClock gClock = nullptr;

}  // namespace

int64_t importNow() { return gClock ? gClock() : static_cast<int64_t>(::time(nullptr)); }

void setImportClock(importClock clock) { gClock = clock; }

std::string importStamp(int64_t unixSeconds) { return base::Time::Unix(unixSeconds).RFC3339(); }

bool validAccountName(std::string_view name) {
  const opreg::Validator* v = opreg::LookupValidator("username");
  return v && v->Matches(name);
}

bool validDomainName(std::string_view name) {
  const opreg::Validator* v = opreg::LookupValidator("domain");
  return v && v->Matches(name);
}

bool phpInstalled(const importOptions& opts, std::string_view series) {
  return opts.PHPSeries.contains(std::string(series));
}

void importMapping::warnMsg(const opreg::Message& msg) {
  Warnings.push_back(msg.Text);
  if (!warnMsgs) warnMsgs.emplace();
  (*warnMsgs)[msg.Text] = msg;
}

}  // namespace kelvra::foreign
