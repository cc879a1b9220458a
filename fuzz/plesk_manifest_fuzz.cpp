// A Plesk backup manifest on arbitrary input, as the reader hands it over:
// refused when it declares a DOCTYPE or entities, otherwise parsed strictly;
// the parse never crashes, every subscription has its domain record and a
// hosting system user, and the derived values never fail.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/ascii.hpp"
#include "foreign/plesk_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra::foreign;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (pleskRefuseDoctype("fuzz.xml", text)) return 0;
  auto m = parsePleskManifest(text);
  if (!m) return 0;
  if (m->Dump.XMLName != "migration-dump") std::abort();
  for (const pleskDomainEntry& e : m->Domains) {
    if (!e.Domain || !e.Domain->Phosting || !e.Domain->Phosting->Sysuser) std::abort();
    if (kelvra::base::ascii::TrimSpace(e.Domain->Phosting->Sysuser->Name).empty()) std::abort();
    const pleskPhosting* ph = &*e.Domain->Phosting;
    (void)wwwRoot(ph);
    (void)phpVersion(ph);
    (void)hasPHP(ph);
    (void)e.Domain->domainAliases();
    (void)e.Domain->limit("disk_space");
    (void)e.Domain->Properties.oldIPs();
    for (const pleskSite& s : ph->sites()) (void)wwwRoot(s.Phosting ? &*s.Phosting : nullptr);
    for (const pleskCid& c : ph->Content) {
      const std::string k = c.key();
      if (!k.empty() && (k.front() == '/' || k.back() == '/')) std::abort();
    }
  }
  return 0;
}
