#include "zone/record_views.hpp"

#include <algorithm>

#include "base/fmt.hpp"

namespace kelvra::zone {

DNSRecordList recordViews(std::vector<dns::RRSet>& sets) {
  std::stable_sort(sets.begin(), sets.end(), [](const dns::RRSet& a, const dns::RRSet& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.Type < b.Type;
  });
  DNSRecordList out;
  for (const dns::RRSet& s : sets) {
    std::string name = s.Name;
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (const dns::Record& r : s.Records)
      out.push_back({.Name = name, .TTL = s.TTL, .Type = s.Type, .Content = r.Content, .Disabled = r.Disabled,
                     .Proxied = s.Proxied});
  }
  return out;
}

std::string DNSRecordList::Text() const {
  std::string s = base::Sprintf("%-40s %-8s %-8s %s\n", "NAME", "TTL", "TYPE", "CONTENT");
  for (const DNSRecordView& r : *this) {
    std::string suffix;
    if (r.Disabled) suffix += " (disabled)";
    if (r.Proxied) suffix += " (proxied)";
    s += base::Sprintf("%-40s %-8d %-8s %s%s\n", r.Name, r.TTL, r.Type, r.Content, suffix);
  }
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace kelvra::zone
