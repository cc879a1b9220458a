/*
 * Runs pdnsutil to sign, unsign and export the DS records of a zone, and formats the result for
 * the operator. Each command line comes from pdnsutilArgs, fed with the version that installedPDNS
 * caches for the process behind a mutex. zoneDS passes the captured output through dsLines, and
 * dsText renders such a list as text.
 */
#include "zone/signing.hpp"

#include <mutex>
#include <optional>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "dns/model.hpp"
#include "sys/run.hpp"

namespace kelvra::zone {

std::vector<std::string> pdnsutilArgs(const dns::PDNSVersion& v, SignStep step, std::string_view zone) {
  std::string z(zone);
  bool modern = v.Modern();
  switch (step) {
    case SignStep::Secure:
      return modern ? std::vector<std::string>{"zone", "secure", z} : std::vector<std::string>{"secure-zone", z};
    case SignStep::SetNSEC3:
      return modern ? std::vector<std::string>{"zone", "set-nsec3", z, std::string(kNSEC3Params)}
                    : std::vector<std::string>{"set-nsec3", z, std::string(kNSEC3Params)};
    case SignStep::Rectify:
      return modern ? std::vector<std::string>{"zone", "rectify", z} : std::vector<std::string>{"rectify-zone", z};
    case SignStep::ExportDS:
      return modern ? std::vector<std::string>{"zone", "export-ds", z}
                    : std::vector<std::string>{"export-zone-ds", z};
    case SignStep::Disable:
      return modern ? std::vector<std::string>{"zone", "dnssec-disable", z}
                    : std::vector<std::string>{"disable-dnssec", z};
  }
  return {};
}

namespace {

std::mutex& versionMu() {
  static std::mutex mu;
  return mu;
}

std::optional<dns::PDNSVersion>& versionSlot() {
  static std::optional<dns::PDNSVersion> v;
  return v;
}

base::Error runStep(SignStep step, std::string_view zone) {
  return sys::RunQ("pdnsutil", pdnsutilArgs(installedPDNS(), step, zone));
}

}  // namespace

// The lock is held during the probe, so threads arriving together wait and share one result. A
// failed probe is cached too, as a default version, and is not retried. The reference stays valid
// after the lock is released because the slot is static.
const dns::PDNSVersion& installedPDNS() {
  std::lock_guard lk(versionMu());
  auto& v = versionSlot();
  if (!v) {
    auto probed = dns::probePDNSVersion();
    v = probed ? *probed : dns::PDNSVersion{};
  }
  return *v;
}

void setPDNSVersionForTest(const dns::PDNSVersion& v) {
  std::lock_guard lk(versionMu());
  versionSlot() = v;
}

base::Error dnssecSecure(const opreg::Ctx& ctx, const dns::pdnsClient& client, std::string_view zone, bool nsec3) {
  // Existing keys end the call before any command runs, whatever nsec3 says. A failed key lookup
  // does not stop the call; signing is then attempted.
  if (auto keys = client.cryptokeys(zone); keys && !keys->empty()) return nullptr;
  if (base::Error err = runStep(SignStep::Secure, zone)) return base::Errorf("signing %s: %w", zone, err);
  if (nsec3)
    if (base::Error err = runStep(SignStep::SetNSEC3, zone))
      return base::Errorf("enabling NSEC3 on %s: %w", zone, err);
  // Rectify comes last because the ordering data it writes depends on whether the zone uses NSEC
  // or NSEC3.
  if (base::Error err = runStep(SignStep::Rectify, zone)) return base::Errorf("rectifying %s: %w", zone, err);
  ctx.Logf("%s signed", zone);
  return nullptr;
}

base::Error dnssecDisable(std::string_view zone) { return runStep(SignStep::Disable, zone); }

std::vector<std::string> dsLines(std::string_view output) {
  std::vector<std::string> out;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // A last line without a newline is still handled: the rest becomes empty and the loop ends
    // after it.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (line.find(" DS ") == std::string_view::npos) continue;
    if (size_t semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    out.emplace_back(base::ascii::TrimSpace(line));
  }
  return out;
}

base::Result<std::vector<std::string>> zoneDS(std::string_view zone) {
  sys::Captured c = sys::Output("pdnsutil", pdnsutilArgs(installedPDNS(), SignStep::ExportDS, zone));
  // Empty output is treated like a failed run, while output that holds no DS line gets its own
  // error below.
  if (c.err || c.text.empty()) return base::Fail(base::Errorf("could not export DS records for %s", zone));
  std::vector<std::string> ds = dsLines(c.text);
  if (ds.empty()) return base::Fail(base::Errorf("no DS records for %s", zone));
  return ds;
}

std::string dsText(std::string_view zone, const std::vector<std::string>& ds) {
  if (ds.empty()) return "";
  return base::Sprintf("\nDS records for the registrar of %s:\n\n%s\n\n", zone, dns::Join(ds, "\n")) +
         "Publish one of these at the registrar (SHA-256, digest type 2, is the usual choice).\n"
         "The chain only validates once the parent zone carries the DS.";
}

}  // namespace kelvra::zone
