// Country blocks: the operations that block and unblock a country and fetch
// the blocked countries' address ranges again, the download and check of one
// country's range lists, and the daily systemd timer that runs the sync.
//
// Both operations run under the node write lock; so does the daily service,
// which enters through the command line. The range files are written and
// read only under that lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "firewall/provider.hpp"
#include "firewall/view.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::firewall {

// The country-range service: plain text, one CIDR range per line.
inline constexpr std::string_view kGeoIPBaseURL = "https://www.ipdeny.com";
inline constexpr std::string_view kGeoIPService = "/etc/systemd/system/kelvra-firewall-geoip.service";
inline constexpr std::string_view kGeoIPTimer = "/etc/systemd/system/kelvra-firewall-geoip.timer";
inline constexpr std::string_view kGeoIPTimerUnit = "kelvra-firewall-geoip.timer";

struct GeoIPCountry {
  std::string Code;
  int64_t V4 = 0;
  int64_t V6 = 0;
  std::string Error;
  std::string Synced;
};
KV_RECORD(GeoIPCountry, KV_FIELD(Code, R"(json:"code")"), KV_FIELD(V4, R"(json:"v4")"), KV_FIELD(V6, R"(json:"v6")"),
          KV_FIELD(Error, R"(json:"error,omitempty")"), KV_FIELD(Synced, R"(json:"synced,omitempty")"));

struct GeoIPSync {
  std::vector<GeoIPCountry> Countries;

  std::string Text() const;
};
KV_RECORD(GeoIPSync, KV_FIELD(Countries, R"(json:"countries")"));

struct NodeFirewallCountryParams {
  std::string Action;
  std::string Country;
  bool NoSync = false;
};
KV_RECORD(NodeFirewallCountryParams,
          KV_FIELD(Action, R"t(json:"action" arg:"1" enum:"add,remove" doc:"add or remove")t"),
          KV_FIELD(Country, R"t(json:"country" arg:"2" doc:"ISO 3166-1 alpha-2 country code, e.g. cn")t"),
          KV_FIELD(NoSync, R"t(json:"no_sync" cli:"no-sync" doc:"Do not fetch the ranges now")t"));

struct NodeFirewallGeoIPParams {
  std::string Country;
};
KV_RECORD(NodeFirewallGeoIPParams,
          KV_FIELD(Country, R"t(json:"country" cli:"country" doc:"Sync only this country code")t"));

// The two URLs of a country.
std::string zoneURL(std::string_view code, bool v6);
// One download: the CIDR ranges of the body's family in their order, each
// trimmed; comments, blank lines, malformed lines and ranges of the other
// family are skipped; a line the size limit cut short is dropped. No range
// left is the error "%s held no address ranges".
base::Result<std::vector<std::string>> fetchZone(const std::string& url, bool v6);
// Downloads both lists of one country and rewrites its range files.
base::Error syncCountry(const opreg::Ctx* ctx, std::string_view code);
// The code trimmed and lower-cased; invalid_country (422) unless two letters.
base::Result<std::string> countryCode(std::string_view country);

// The two unit files' texts.
std::string geoIPServiceUnit();
std::string geoIPTimerUnit();
// Writes the units, reloads systemd, enables and starts the timer.
base::Error InstallGeoIPTimer();
// Installs the timer unless its file exists and it is enabled; a failure is
// a warning on the log.
void ensureGeoIPTimerNow(Log& log);

base::Result<NodeFirewall> nodeFirewallCountry(opreg::Ctx& ctx, const NodeFirewallCountryParams& p);
base::Result<GeoIPSync> nodeFirewallGeoIP(opreg::Ctx& ctx, const NodeFirewallGeoIPParams& p);

// Puts ensureGeoIPTimerNow into the nftables provider's apply.
void installGeoIPHook();

}  // namespace kelvra::firewall
