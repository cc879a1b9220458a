// Small helpers the impact rules share (internal to this folder).
#pragma once

#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "dnsrecord/impact.hpp"

namespace kelvra::dnsrecord {

// Without one trailing dot: how names and targets are shown.
inline std::string_view bare(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Double quotes trimmed from both ends (every one of them).
inline std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

inline DNSImpact finding(std::string_view level, std::string_view code, std::string subject, std::string message) {
  return DNSImpact{.Level = std::string(level), .Code = std::string(code), .Subject = std::move(subject),
                   .Message = std::move(message)};
}

// The name-and-type subject: "name TYPE".
inline std::string nameAndType(std::string_view name, std::string_view type) {
  return base::Sprintf("%s %s", bare(name), type);
}

}  // namespace kelvra::dnsrecord
