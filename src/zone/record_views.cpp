/*
 * Flattens record sets into one row per record and prints the rows as an aligned table. The
 * caller's sets are sorted in place first, so Text() just follows the order of the list.
 */
#include "zone/record_views.hpp"

#include <algorithm>

#include "base/fmt.hpp"

namespace kelvra::zone {

DNSRecordList recordViews(std::vector<dns::RRSet>& sets) {
  // The stable sort keeps sets of equal name and type in their given order.
  std::stable_sort(sets.begin(), sets.end(), [](const dns::RRSet& a, const dns::RRSet& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.Type < b.Type;
  });
  size_t rows = 0;
  for (const dns::RRSet& s : sets) rows += s.Records.size();
  DNSRecordList out;
  out.reserve(rows);
  for (const dns::RRSet& s : sets) {
    // The view drops one final dot for display; the set keeps its own name.
    std::string_view name = s.Name;
    if (name.ends_with('.')) name.remove_suffix(1);
    for (const dns::Record& r : s.Records) {
      DNSRecordView& v = out.emplace_back();
      v.Name = name;
      v.TTL = s.TTL;
      v.Type = s.Type;
      v.Content = r.Content;
      v.Disabled = r.Disabled;
      v.Proxied = s.Proxied;
    }
  }
  return out;
}

std::string DNSRecordList::Text() const {
  std::string s = base::Sprintf("%-40s %-8s %-8s %s\n", "NAME", "TTL", "TYPE", "CONTENT");
  size_t bytes = s.size();
  // Names are padded to 40 characters but not cut, so a longer one counts in full.
  for (const DNSRecordView& r : *this) bytes += std::max<size_t>(r.Name.size(), 40) + r.Content.size() + 40;
  s.reserve(bytes);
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
