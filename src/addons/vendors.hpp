// Where the addons' vendors are reached: their download endpoints, portals
// and management addresses. One root-only file, /etc/kelvra/vendors.yaml,
// read by every driver; each value it leaves out keeps its built-in default.
//
//   downloads:
//       cpguard-installer:
//           url: https://...
//           sha256: <64 hex digits, optional>
//   portals:
//       cpguard: https://...
//   repos:
//       jetapps: repo.example.com     (the host name in its apt source lines)
//   cpguard_management:
//       - 192.0.2.10
//
// A vendor file is fetched with curl's certificate checks on, only over
// https: (plain http: only from a loopback address), and, when the setting
// names a SHA-256, run only after it matched.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::addons {

inline constexpr std::string_view kVendorsFile = "/etc/kelvra/vendors.yaml";

struct VendorDownload {
  std::string URL;
  std::string SHA256;  // lower- or upper-case hex; empty: not pinned
};
KV_RECORD(VendorDownload, KV_FIELD(URL, R"(yaml:"url,omitempty")"), KV_FIELD(SHA256, R"(yaml:"sha256,omitempty")"));

struct VendorSettings {
  std::map<std::string, VendorDownload> Downloads;
  std::map<std::string, std::string> Portals;
  std::map<std::string, std::string> Repos;
  std::vector<std::string> CPGuardManagement;
};
KV_RECORD(VendorSettings, KV_FIELD(Downloads, R"(yaml:"downloads,omitempty")"),
          KV_FIELD(Portals, R"(yaml:"portals,omitempty")"), KV_FIELD(Repos, R"(yaml:"repos,omitempty")"),
          KV_FIELD(CPGuardManagement, R"(yaml:"cpguard_management,omitempty")"));

// The built-in values with the file's laid over them; a missing file gives
// the built-in values, an unreadable or malformed one its error.
base::Result<VendorSettings> vendorSettings();
// vendorSettings, or the built-in values when the file cannot be read.
VendorSettings vendorSettingsOrDefaults();

// The download setting of that key; invalid_parameter naming the setting
// when its URL is not https: (loopback excepted) or its SHA-256 is no
// SHA-256.
base::Result<VendorDownload> vendorDownload(std::string_view key);
// Fetches the file of that setting to `dest` (curl, certificates checked,
// redirects kept on https:) and checks its SHA-256 when the setting has one;
// a mismatch removes the file. Errors: "downloading <url>: ...".
base::Error downloadVendorFile(std::string_view key, const std::string& dest);


}  // namespace kelvra::addons
