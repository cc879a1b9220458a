/*
 * Keeps the per-country address ranges the firewall blocks and the systemd timer that refreshes
 * them. A country code goes through countryCode, then syncCountry downloads one list per address
 * family and writes each to its own range file. nodeFirewallCountry edits the block list in the
 * node file, while nodeFirewallGeoIP refreshes ranges without touching that list. Both finish by
 * calling ApplyFirewall, because new range files change nothing in the running firewall until the
 * ruleset is applied again.
 */
#include "firewall/geoip.hpp"

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "firewall/desired.hpp"
#include "firewall/machine.hpp"
#include "firewall/nft.hpp"
#include "firewall/nft_provider.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "update/fetch.hpp"

namespace kelvra::firewall {
namespace {

std::string Now() { return base::Time::Now().UTC().RFC3339(); }

// The family picks both the file suffix and the set name, so the two must switch together. An
// empty list is valid input: syncCountry passes one to create a file that holds no ranges.
base::Error WriteRanges(std::string_view code, bool v6, const std::vector<std::string>& ranges) {
  std::string path = countryFile(code, v6 ? "v6" : "v4");
  auto r = Machine().WriteFileIfChanged(path, CountryNFT(code, v6 ? SetCountry6 : SetCountry4, ranges), 0644);
  return r ? base::Error() : r.error();
}

}  // namespace

std::string zoneURL(std::string_view code, bool v6) {
  return v6 ? base::Sprintf("%s/ipv6/ipaddresses/aggregated/%s-aggregated.zone", kGeoIPBaseURL, code)
            : base::Sprintf("%s/ipblocks/data/aggregated/%s-aggregated.zone", kGeoIPBaseURL, code);
}

// Lines that do not parse are dropped one by one rather than failing the download, so the only
// errors are a failed fetch and a body with nothing usable in it.
base::Result<std::vector<std::string>> fetchZone(const std::string& url, bool v6) {
  auto got = update::fetchURL(url);
  if (!got) return base::Fail(got.error());
  std::string_view body = got->Body;
  // A body the limit cut ends in a line that may be a shorter range than sent.
  if (got->Truncated && !body.ends_with('\n')) {
    size_t nl = body.rfind('\n');
    body = nl == std::string_view::npos ? std::string_view() : body.substr(0, nl + 1);
  }
  std::vector<std::string> out;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    // When no newline is left, nl is npos and substr takes the rest, so an uncut last line without
    // a line end is still read.
    std::string_view line = base::ascii::TrimSpace(body.substr(0, nl));
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.empty() || line.starts_with('#') || line.find('/') == std::string_view::npos) continue;
    auto a = ParseAddress(line);
    if (!a || a->V6 != v6) continue;
    out.emplace_back(line);
  }
  // An empty result is an error so that syncCountry does not replace a filled range file with
  // nothing, for instance when the server answers with an error page.
  if (out.empty()) return base::Fail(base::Errorf("%s held no address ranges", url));
  return out;
}

// The families fail separately: one missing list is a warning, and the call fails only when both
// are missing or when the directory or a file cannot be written.
base::Error syncCountry(const opreg::Ctx* ctx, std::string_view code) {
  if (base::Error e = base::MkdirAll(paths::At(kGeoIPDir), 0755)) return e;
  auto v4 = fetchZone(zoneURL(code, false), false);
  auto v6 = fetchZone(zoneURL(code, true), true);
  if (!v4 && !v6) return base::Errorf("country %s: %v", code, v4.error());
  if (!v4) {
    opreg::Warnf(ctx, "warning: country %s: the IPv4 zone could not be fetched: %v", code, v4.error());
  } else if (base::Error e = WriteRanges(code, false, *v4)) {
    return e;
  }
  if (!v6) {
    opreg::Warnf(ctx, "warning: country %s: the IPv6 zone could not be fetched: %v", code, v6.error());
    // An earlier IPv6 file keeps its ranges when the download fails. Only when there is none is an
    // empty one written, so the file exists after this step either way.
    if (!Machine().Exists(countryFile(code, "v6")))
      if (base::Error e = WriteRanges(code, true, {})) return e;
  } else if (base::Error e = WriteRanges(code, true, *v6)) {
    return e;
  }
  // These count what was downloaded now. A failed family shows 0 here even if its file still holds
  // earlier ranges.
  opreg::Logf(ctx, "country %s: %d IPv4 ranges, %d IPv6 ranges", code, static_cast<int64_t>(v4 ? v4->size() : 0),
              static_cast<int64_t>(v6 ? v6->size() : 0));
  return {};
}

base::Result<std::string> countryCode(std::string_view country) {
  std::string code = base::ascii::ToLower(base::ascii::TrimSpace(country));
  // The code becomes part of a URL and of a file name, so nothing but two letters may pass. " CN "
  // becomes "cn"; "c/" and "chn" are refused. Only the form is checked, so "zz" passes too.
  bool ok = code.size() == 2 && code[0] >= 'a' && code[0] <= 'z' && code[1] >= 'a' && code[1] <= 'z';
  if (!ok)
    return base::Fail(opreg::Fail(
        "invalid_country", "country",
        base::Sprintf("%q is not a two-letter country code \xE2\x80\x94 ipdeny names its zones cn, ru, br", country)));
  return code;
}

// There is no [Install] section because the service is not enabled itself: systemd lets a timer
// start the service that shares its name.
std::string geoIPServiceUnit() {
  return "[Unit]\n"
         "Description=Kelvra firewall country zones\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "ExecStart=/usr/bin/kelvctl firewall geoip sync\n";
}

// Persistent makes systemd run a missed sync after the machine was off, and the random delay
// spreads the downloads of many nodes over an hour.
std::string geoIPTimerUnit() {
  return "[Unit]\n"
         "Description=Kelvra daily firewall country-zone sync\n"
         "\n"
         "[Timer]\n"
         "OnCalendar=daily\n"
         "RandomizedDelaySec=1h\n"
         "Persistent=true\n"
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

base::Error InstallGeoIPTimer() {
  firewallMachine& m = Machine();
  for (auto [path, text] : {std::pair{kGeoIPService, geoIPServiceUnit()}, std::pair{kGeoIPTimer, geoIPTimerUnit()}})
    if (auto r = m.WriteFileIfChanged(paths::At(path), text, 0644); !r) return r.error();
  // systemd must reread its unit files before the timer is enabled, or it would work from what it
  // had loaded before.
  if (base::Error e = m.Run("systemctl", {"daemon-reload"})) return e;
  return m.EnableNow({std::string(kGeoIPTimerUnit)});
}

void ensureGeoIPTimerNow(Log& log) {
  firewallMachine& m = Machine();
  bool exists = m.Exists(paths::At(kGeoIPTimer));
  // systemctl is-enabled exits with a failure status for a unit that is not enabled, so no error
  // from Run means enabled. If either test fails, both units are written again.
  bool enabled = !m.Run("systemctl", {"is-enabled", "--quiet", std::string(kGeoIPTimerUnit)});
  if (exists && enabled) return;
  if (base::Error e = InstallGeoIPTimer())
    log.Warnf("warning: the country-zone sync timer could not be installed: %v", e);
}

void installGeoIPHook() { ensureGeoIPTimer = ensureGeoIPTimerNow; }

// The node file is saved before range files are touched and the ruleset is applied last. Every
// action other than "remove" takes the add path.
base::Result<NodeFirewall> nodeFirewallCountry(opreg::Ctx& ctx, const NodeFirewallCountryParams& p) {
  firewallMachine& m = Machine();
  if (base::Error e = m.RequireRoot()) return base::Fail(e);
  auto code = countryCode(p.Country);
  if (!code) return base::Fail(code.error());
  auto node = m.LoadNode();
  if (!node) return base::Fail(node.error());
  if (p.Action == "remove") {
    if (!node->Firewall.RemoveCountry(*code))
      return base::Fail(
          opreg::Fail("not_blocked", "country", base::Sprintf("country %s is not on the block list", *code)));
    if (base::Error e = m.SaveNode(*node)) return base::Fail(e);
    (void)m.Remove(countryFile(*code, "v4"));
    (void)m.Remove(countryFile(*code, "v6"));
    ctx.Logf("country %s removed from the block list", *code);
  } else {
    // Adding a country that is already listed is not an error: only the log line is left out, and
    // its ranges are still fetched again.
    if (node->Firewall.AddCountry(*code)) ctx.Logf("country %s added to the block list", *code);
    if (base::Error e = m.SaveNode(*node)) return base::Fail(e);
    // A failed download does not undo the block. The country stays listed, and a later sync can
    // fetch its ranges.
    if (!p.NoSync)
      if (base::Error e = syncCountry(&ctx, *code)) ctx.Warnf("warning: %v", e);
  }
  if (auto r = ApplyFirewall(&ctx, *node); !r) return base::Fail(r.error());
  return firewallView(*node);
}

base::Result<GeoIPSync> nodeFirewallGeoIP(opreg::Ctx& ctx, const NodeFirewallGeoIPParams& p) {
  firewallMachine& m = Machine();
  if (base::Error e = m.RequireRoot()) return base::Fail(e);
  auto node = m.LoadNode();
  if (!node) return base::Fail(node.error());
  auto provider = firewallProviderFor(*node);
  if (!provider) return base::Fail(provider.error());
  if (!(*provider)->Caps().Renders)
    return base::Fail(opreg::Fail("firewall_provider_unavailable", "provider",
                                  base::Sprintf("this node's firewall is managed by %s, which keeps its own country "
                                                "ranges \xE2\x80\x94 there is nothing here to sync",
                                                (*provider)->Name())));
  std::vector<std::string> codes = node->Firewall.Countries;
  // A named country replaces the whole list for this run, so the other countries' files are left
  // as they are.
  if (!p.Country.empty()) {
    auto code = countryCode(p.Country);
    if (!code) return base::Fail(code.error());
    codes = {*code};
  }
  GeoIPSync out;
  size_t failed = 0;
  for (const auto& code : codes) {
    GeoIPCountry row{.Code = code};
    if (base::Error e = syncCountry(&ctx, code)) {
      row.Error = e.Message();
      ctx.Warnf("warning: %v", e);
      failed++;
    } else {
      row.Synced = Now();
    }
    // Counts come from the files and not from the download, so a country whose sync failed still
    // shows the ranges that remain in use.
    row.V4 = countryRanges(countryFile(code, "v4"));
    row.V6 = countryRanges(countryFile(code, "v6"));
    out.Countries.push_back(std::move(row));
  }
  if (codes.empty()) return out;
  if (auto r = ApplyFirewall(&ctx, *node); !r) return base::Fail(r.error());
  ctx.Logf("firewall reloaded with the refreshed country zones");
  // With three countries and two failures the caller gets the table with two error rows; with
  // three failures it gets this error, after the apply has already run.
  if (failed == codes.size())
    return base::Fail(base::Errorf("none of the %d country zones could be fetched", static_cast<int64_t>(codes.size())));
  return out;
}

std::string GeoIPSync::Text() const {
  if (Countries.empty()) return "no countries are blocked on this node";
  std::string out = base::Sprintf("%-8s %-10s %-10s %s\n", "COUNTRY", "IPV4", "IPV6", "RESULT");
  for (const auto& c : Countries)
    out += base::Sprintf("%-8s %-10d %-10d %s\n", c.Code, c.V4, c.V6, c.Error.empty() ? "synced " + c.Synced : c.Error);
  out.pop_back();
  return out;
}

}  // namespace kelvra::firewall
