#include "ip/netplan.hpp"

#include <algorithm>
#include <map>

#include "base/fmt.hpp"
#include "sys/render.hpp"

namespace kelvra::ip {

base::Result<std::string> renderNetplan(const state::NodeState& node) {
  const std::string fallback = node.PrimaryInterface();
  std::map<std::string, std::vector<std::string>> byIface;
  for (const auto& e : node.IPs) {
    if (e.Primary) continue;
    const std::string iface = !e.Iface.empty() ? e.Iface : fallback;
    if (iface.empty())
      return base::Fail(base::Errorf("no interface known for %s \xE2\x80\x94 add it again with --iface <name>", e.Address));
    const int64_t prefix = e.Prefix > 0 ? e.Prefix : node.PrefixFor(e.Address);
    byIface[iface].push_back(base::Sprintf("%s/%d", e.Address, prefix));
  }
  if (byIface.empty()) return std::string();
  netplanData data;
  for (auto& [name, list] : byIface) {
    std::sort(list.begin(), list.end());
    data.Interfaces.push_back({name, list});
  }
  return sys::RenderTemplate(kNetplanTemplate, data);
}

}  // namespace kelvra::ip
