// The installed PowerDNS server's version, and the forms its tools speak.
//
// 5.x: "pdnsutil autoprimary list|add", "pdnsutil catalog set", the
// setting default-catalog-zone. 4.x (Debian 12 ships 4.7): the older
// "list-autoprimaries", "add-autoprimary", "set-catalog", and no
// default-catalog-zone (members join through the zone's catalog field).
// Every caller of pdnsutil asks here for its words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::dns {

struct PDNSVersion {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;

  // 5.0 and later, also when the version could not be read (production runs 5.1).
  bool Modern() const { return Major == 0 || Major >= 5; }
  bool HasDefaultCatalogZone() const { return Modern(); }
  std::vector<std::string> ListAutoprimaries() const;
  // pdnsutil arguments registering an autoprimary.
  std::vector<std::string> AddAutoprimary(std::string_view ip, std::string_view nameserver,
                                          std::string_view account) const;
  std::vector<std::string> SetCatalog(std::string_view zone, std::string_view catalog) const;
};

// The version from `pdns_server --version` output ("... Server 4.7.3 ...").
PDNSVersion parsePDNSVersion(std::string_view text);
// Runs pdns_server --version; call once per run and pass the answer on.
base::Result<PDNSVersion> probePDNSVersion();

}  // namespace kelvra::dns
