#include "foreign/zone_stage.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "dns/model.hpp"
#include "foreign/certs.hpp"
#include "foreign/formats.hpp"
#include "textfmt/text.hpp"
#include "zone/zone_import.hpp"

namespace kelvra::foreign {
namespace {

std::string originOf(std::string_view domain) {
  std::string o(domain);
  if (o.empty() || o.back() != '.') o += '.';
  return o;
}

// An address in its standard text form; empty when it is none of that family.
std::string canonical(std::string_view text, int family) {
  unsigned char buf[16];
  const std::string s(base::ascii::TrimSpace(text));
  if (::inet_pton(family, s.c_str(), buf) != 1) return {};
  char out[INET6_ADDRSTRLEN];
  if (!::inet_ntop(family, buf, out, sizeof out)) return {};
  return out;
}

// The node's IPv4 address for an A record: a plain or IPv4-mapped address.
std::string nodeIPv4(std::string_view text) {
  if (std::string v4 = canonical(text, AF_INET); !v4.empty()) return v4;
  unsigned char buf[16];
  const std::string s(base::ascii::TrimSpace(text));
  if (::inet_pton(AF_INET6, s.c_str(), buf) != 1) return {};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kMapped, kMapped + 12, buf)) return {};
  char out[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, buf + 12, out, sizeof out) ? out : "";
}

// The bytes of a TXT record's strings, joined: each field is a quoted
// presentation string with \X and \DDD escapes.
std::string txtText(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& f : fields) {
    std::string_view s = f;
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\\' || i + 1 >= s.size()) {
        out += s[i];
        continue;
      }
      const auto digit = [&](size_t j) { return j < s.size() && s[j] >= '0' && s[j] <= '9'; };
      if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
        out += static_cast<char>((s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0'));
        i += 3;
      } else {
        out += s[++i];
      }
    }
  }
  return out;
}


}  // namespace

base::Result<std::string> zoneToStage(std::string_view domain, std::string_view zone, importMapping& m, Stage& stage,
                                      const importOptions& opts, const std::vector<std::string>& oldIPs) {
  std::vector<std::string> old;  // as the backup names them, for the TXT search
  std::set<std::string> oldSet;  // and in standard form, for the records
  if (!opts.KeepAddresses) {
    for (const std::string& ip : oldIPs) {
      old.push_back(ip);
      oldSet.insert(ip);
      for (int family : {AF_INET, AF_INET6}) {
        if (std::string c = canonical(ip, family); !c.empty()) oldSet.insert(c);
      }
    }
  }
  const std::string v4 = nodeIPv4(opts.NodeIPv4);
  const std::string v6 = canonical(opts.NodeIPv6, AF_INET6);

  std::string out;
  int64_t records = 0, moved = 0;
  bool pointed = false, txtWarned = false;
  const std::string fileName = std::string(domain) + ".db";
  base::Error err = zone::eachZoneTextRR(zone, originOf(domain), fileName, [&](dns::DNSRR&& rr) {
    ++records;
    if (!oldSet.empty() && !rr.Fields.empty()) {
      if (rr.Type == "A" || rr.Type == "AAAA") {
        const bool a = rr.Type == "A";
        if (oldSet.contains(rr.Fields[0]) || oldSet.contains(canonical(rr.Fields[0], a ? AF_INET : AF_INET6))) {
          pointed = true;
          const std::string& to = a ? v4 : v6;
          if (!to.empty()) {
            rr.Fields.assign(1, to);
            ++moved;
          }
        }
      } else if (rr.Type == "TXT") {
        const std::string text = txtText(rr.Fields);
        for (const std::string& ip : old) {
          if (ip.empty() || text.find(ip) == std::string::npos) continue;
          m.warn(base::Sprintf("%s: the TXT record at %s still names the old address %s (%s) — review it before "
                               "the cutover; Kelvra does not rewrite mail policy for you",
                               domain, dns::DropDot(rr.Name), ip, cutWithEllipsis(base::ascii::TrimSpace(text), 60)));
          txtWarned = true;
          break;
        }
      }
    }
    out += zone::presentationLine(rr);
    out += '\n';
    return true;
  });
  if (err) return base::Fail(base::Errorf("parsing the zone: %w", err));
  if (records == 0) return base::Fail(base::New("the zone file holds no records"));
  if (moved > 0) {
    m.note(base::Sprintf("%s: %d A/AAAA record(s) moved from the old server to this node (%s)", domain, moved,
                         base::ascii::TrimSpace(opts.NodeIPv4 + " " + opts.NodeIPv6)));
  } else if (!pointed && !txtWarned && !opts.KeepAddresses) {
    m.note(base::Sprintf("%s: no record pointed at the old server's address", domain));
  }
  if (base::Error e = stage.makeDir("dns", 0700)) return base::Fail(e);
  const std::string rel = "dns/" + std::string(domain) + ".zone";
  if (base::Error e = stage.writeFile(rel, out, 0600)) return base::Fail(e);
  return rel;
}

void dkimToStage(std::string_view domain, std::string_view keyPEM, std::string_view zone, importMapping& m,
                 Stage& stage) {
  const std::string dir = "dkim/" + std::string(domain);
  base::Error err = stage.makeDir(dir, 0750);
  if (!err) err = stage.writeFile(dir + "/" + std::string(kDKIMSelector) + ".key", stagedPEM(keyPEM), 0640);
  if (err) {
    m.warn(base::Sprintf("%s: the DKIM key could not be staged: %v", domain, err));
    return;
  }
  m.note(base::Sprintf("%s: the source server's DKIM key is kept and republished under our selector %q (it was %q); "
                       "the same public key stays valid, so signing does not break during the switch",
                       domain, kDKIMSelector, zoneDKIMSelector(domain, zone)));
}

std::string zoneDKIMSelector(std::string_view domain, std::string_view zone) {
  std::string found;
  (void)zone::eachZoneTextRR(zone, originOf(domain), std::string(domain) + ".db", [&](dns::DNSRR&& rr) {
    const std::string owner = dns::DropDot(rr.Name);
    const size_t at = owner.find("._domainkey", 1);
    if (at == std::string::npos) return true;
    found = owner.substr(0, at);
    return false;
  });
  return found.empty() ? "x" : found;
}

bool sitePHP(std::string_view domain, const PHPSeries& php, std::string_view source, importMapping& m,
             const importOptions& opts, std::string& series) {
  if (php.ok && phpInstalled(opts, php.series)) {
    series = php.series;
  } else if (php.ok && !opts.PHPFallback) {
    const std::string reason =
        base::Sprintf("the %s asks for PHP %s, which is not installed on this node", source, php.series);
    m.SkippedDomains[std::string(domain)] = reason;
    m.warn(base::Sprintf("%s is NOT imported: %s. Install it with `kelvctl php add %s` and run the import again, or "
                         "re-run with --php-fallback to serve it on PHP %s instead",
                         domain, reason, php.series, opts.PHPDefault));
    return false;
  } else if (php.ok) {
    series = opts.PHPDefault;
    m.warnMsg(phpFallbackWarning(domain, php.series, opts.PHPDefault));
  }
  return true;
}

bool siteFilesToStage(const opreg::Ctx* ctx, std::string_view zone, std::string_view cert, std::string_view key,
                      std::string_view chain, importMapping& m, Stage& stage, const importOptions& opts,
                      const std::vector<std::string>& oldIPs, archive::AccountMetaDomain& out) {
  if (!opts.NoDNS && !zone.empty()) {
    auto staged = zoneToStage(out.Name, zone, m, stage, opts, oldIPs);
    if (staged) {
      out.ZoneFile = *staged;
      out.DNS = "local";
    } else {
      m.warn(base::Sprintf("%s: the zone file could not be prepared and is not imported: %v", out.Name,
                           staged.error()));
    }
  }
  const StagedCert c = sslToStage(ctx, out.Name, cert, key, chain, m, stage, importNow());
  if (!c.staged) return false;
  out.SSLDir = c.dir;
  out.SSL = true;
  out.Wildcard = certIsWildcard(cert);
  return true;
}

}  // namespace kelvra::foreign
