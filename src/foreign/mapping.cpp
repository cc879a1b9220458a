#include "foreign/mapping.hpp"

namespace kelvra::foreign {

bool phpInstalled(const importOptions& opts, std::string_view series) {
  return opts.PHPSeries.contains(std::string(series));
}

void importMapping::warnMsg(const opreg::Message& msg) {
  Warnings.push_back(msg.Text);
  if (!warnMsgs) warnMsgs.emplace();
  (*warnMsgs)[msg.Text] = msg;
}

}  // namespace kelvra::foreign
