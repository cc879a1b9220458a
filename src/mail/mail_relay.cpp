#include "mail/mail_relay.hpp"

#include <re2/re2.h>

namespace kelvra::mail {

bool validSmarthost(std::string_view value) {
  static const RE2 re(R"(^(\[[A-Za-z0-9.:-]+\]|[A-Za-z0-9.-]+)(:[0-9]{1,5})?$)");
  return value.size() < 256 && RE2::FullMatch(value, re);
}

std::string nullClientRelayhost(std::string_view value) {
  if (value.empty() || value.front() == '[') return std::string(value);
  size_t colon = value.find(':');
  if (colon != std::string_view::npos)
    return "[" + std::string(value.substr(0, colon)) + "]:" + std::string(value.substr(colon + 1));
  return "[" + std::string(value) + "]:25";
}

}  // namespace kelvra::mail
