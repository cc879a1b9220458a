#include "stats/goaccess.hpp"

#include "sys/process.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::stats {

std::string parseGoAccessVersion(std::string_view out) {
  std::string_view line = out.substr(0, out.find('\n'));
  line = textfmt::TrimSpace(line);
  constexpr std::string_view prefix = "GoAccess - ";
  if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
  while (line.ends_with('.')) line.remove_suffix(1);
  return std::string(textfmt::TrimSpace(line));
}

GoAccess GoAccessVersion() {
  GoAccess g;
  g.found = sys::LookPath("goaccess").has_value();
  if (!g.found) return g;
  sys::Captured out = sys::Output("goaccess", {"--version"});
  if (!out.err) g.version = parseGoAccessVersion(out.text);
  return g;
}

}  // namespace kelvra::stats
