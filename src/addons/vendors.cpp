/*
 * Decides where vendor files come from and fetches them. Settings are built in layers: builtIn
 * supplies values and vendors.yaml replaces those it names. vendorDownload picks one entry and
 * checks it, and downloadVendorFile fetches it and compares the checksum if one is set. The file
 * is read again on each call, so an edit takes effect without a restart.
 */
#include "addons/vendors.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/store.hpp"
#include "sys/digest.hpp"
#include "sys/run.hpp"

namespace kelvra::addons {

namespace {

using base::Sprintf;

// The built-in values. The management addresses are documentation
// addresses that reach nobody: the agent port stays closed until the
// vendor's published addresses are set in vendors.yaml (or given with
// --allow), rather than open to addresses nobody here can vouch for.
VendorSettings builtIn() {
  // The Downloads keys are the names callers pass to downloadVendorFile, so renaming one means
  // changing its callers too. No entry here sets a SHA256; a checksum comes from vendors.yaml.
  return {
      .Downloads = {{"cpguard-installer", {.URL = "https://download.opsshield.com/cpguard_installer.sh"}},
                    {"installatron-php-ini", {.URL = "https://data.installatron.com/installatron/php.ini"}},
                    {"installatron-repair", {.URL = "https://data.installatron.com/installatron/repair"}},
                    {"jetapps-key", {.URL = "https://repo.jetlicense.com/static/jetapps.gpg"}},
                    {"jetapps-repo", {.URL = "https://repo.jetlicense.com/static/jetapps-repo.deb"}},
                    {"releem-installer", {.URL = "https://releem.s3.amazonaws.com/v2/install.sh"}}},
      .Portals = {{"cpguard", "https://app.opsshield.com"}, {"releem", "https://app.releem.com/dashboard"}},
      .Repos = {{"jetapps", "repo.jetlicense.com"}},
      .CPGuardManagement = {"192.0.2.10", "192.0.2.11", "192.0.2.12"},
  };
}

// "scheme://host[:port]/..." -> host, without brackets.
std::string urlHost(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return "";
  std::string_view rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 host holds colons itself, so it is cut at the closing bracket instead of the first
  // colon: [::1]:8080 gives ::1.
  if (rest.starts_with("[")) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

bool loopbackHost(const std::string& host) {
  unsigned char a[16];
  if (inet_pton(AF_INET, host.c_str(), a) == 1) return a[0] == 127;
  return host == "localhost" || host == "::1";
}

// A SHA-256 is 32 bytes, written as 64 hex digits; either case is accepted.
bool hexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

base::Result<VendorSettings> vendorSettings() {
  VendorSettings out = builtIn();
  VendorSettings file;
  auto loaded = state::loadYAML(paths::At(kVendorsFile), file);
  if (!loaded) {
    if (state::IsMissing(loaded.error())) return out;
    return base::Fail(loaded.error());
  }
  for (const auto& [key, d] : file.Downloads) {
    // Merges field by field, so the file can set a checksum and keep the built-in URL. A key
    // unknown to builtIn adds an entry; if it has only a checksum, its URL stays empty and
    // vendorDownload rejects it.
    VendorDownload& have = out.Downloads[key];
    if (!d.URL.empty()) have.URL = d.URL;
    if (!d.SHA256.empty()) have.SHA256 = d.SHA256;
  }
  for (const auto& [key, url] : file.Portals)
    if (!url.empty()) out.Portals[key] = url;
  for (const auto& [key, host] : file.Repos)
    if (!host.empty()) out.Repos[key] = host;
  // The list is replaced as a whole, not merged, so the built-in addresses vanish once the file
  // names any.
  if (!file.CPGuardManagement.empty()) out.CPGuardManagement = file.CPGuardManagement;
  return out;
}

// Install uses this for the portal address in a log line. Downloads go through vendorSettings
// instead, where a malformed file is an error.
VendorSettings vendorSettingsOrDefaults() {
  auto s = vendorSettings();
  return s ? std::move(*s) : builtIn();
}

base::Result<VendorDownload> vendorDownload(std::string_view key) {
  auto all = vendorSettings();
  if (!all) return base::Fail(all.error());
  std::string setting = Sprintf("downloads.%s.url", key);
  auto it = all->Downloads.find(std::string(key));
  if (it == all->Downloads.end() || it->second.URL.empty())
    return base::Fail(opreg::Fail("invalid_parameter", setting, Sprintf("%s: %s is not set", kVendorsFile, setting)));
  const VendorDownload& d = it->second;
  // The lower-case copy serves the checks only. The URL is returned as written, since paths can be
  // case-sensitive.
  const std::string lower = base::ascii::ToLower(d.URL);
  const bool ok = lower.starts_with("https://") || (lower.starts_with("http://") && loopbackHost(urlHost(lower)));
  if (!ok || urlHost(lower).empty())
    return base::Fail(opreg::Fail("invalid_parameter", setting,
                                  Sprintf("%s: %s is %q, which is not an https: URL", kVendorsFile, setting, d.URL)));
  if (!d.SHA256.empty() && !hexDigest(d.SHA256)) {
    std::string sum = Sprintf("downloads.%s.sha256", key);
    return base::Fail(opreg::Fail("invalid_parameter", sum,
                                  Sprintf("%s: %s is %q, which is no SHA-256", kVendorsFile, sum, d.SHA256)));
  }
  return d;
}

base::Error downloadVendorFile(std::string_view key, const std::string& dest) {
  auto d = vendorDownload(key);
  if (!d) return d.error();
  // Certificates are always checked; a redirect may not leave https:; a
  // download is a short vendor command (5 minutes).
  if (base::Error err = sys::RunQ("curl", {"-fsSL", "--proto-redir", "=https", "--max-time", "300", d->URL, "-o", dest}))
    return base::Errorf("downloading %s: %w", d->URL, err);
  // Without a configured checksum, curl's success is the whole check; its -f option turns an HTTP
  // error status into a failure, so an error page is not kept as the script.
  if (d->SHA256.empty()) return nullptr;
  auto sum = sys::fileSHA256(dest);
  if (!sum) return base::Errorf("downloading %s: %w", d->URL, sum.error());
  if (*sum != base::ascii::ToLower(d->SHA256)) {
    std::error_code ec;
    // Deleting the file keeps a later step from running it. The error_code form does not throw,
    // and the mismatch is reported whether or not the deletion worked.
    std::filesystem::remove(dest, ec);
    return base::New(Sprintf("downloading %s: its SHA-256 is %s, the setting expects %s", d->URL, *sum, d->SHA256));
  }
  return nullptr;
}

}  // namespace kelvra::addons
