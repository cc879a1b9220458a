/*
 * Decides whether an account's php.ini override is allowed, and builds, loads and saves the policy
 * that says so. A policy comes from the YAML file or, when that is missing, from the built-in
 * values narrowed to the extensions the builds offer. Check finds the directive by name and
 * applies the first kind of bound it has. For a cap it reads both the asked value and the limit
 * through ParsePHPSize, so that they compare as plain integers.
 */
#include "state/php_policy.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "state/php_extensions.hpp"
#include "state/store.hpp"

namespace kelvra::state {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

PHPPolicy DefaultPHPPolicy() {
  PHPPolicy p;
  // Fills Max only and leaves Values and Prefixes empty, because Check would stop at either of
  // those before it reached the cap.
  auto cap = [&](const char* name, const char* scope, const char* max, const char* note = "") {
    p.Directives[name] = PHPDirective{scope, max, {}, {}, note};
  };
  cap("memory_limit", "request", "512M");
  cap("max_execution_time", "request", "600");
  cap("upload_max_filesize", "request", "512M");
  cap("post_max_size", "request", "512M");
  cap("max_input_vars", "request", "20000");
  // The cap is a bare number because this directive counts megabytes: "256" passes, while "256M"
  // reads as 268435456 and is refused.
  cap("opcache.memory_consumption", "pool", "512", "megabytes of shared memory, per account pool");
  cap("opcache.max_accelerated_files", "pool", "100000");
  p.Directives["display_errors"] = PHPDirective{"request", "", {"On", "Off"}, {}, ""};
  p.Directives["error_reporting"] = PHPDirective{
      "request",
      "",
      {"E_ALL", "E_ALL & ~E_DEPRECATED", "E_ALL & ~E_DEPRECATED & ~E_NOTICE", "E_ALL & ~E_NOTICE",
       "E_ERROR | E_WARNING | E_PARSE"},
      {},
      "a closed set: an expression is evaluated by PHP's ini parser, not by us"};
  p.Directives["session.save_handler"] =
      PHPDirective{"pool", "", {"files", "redis", "memcached"}, {},
                   "anything but files needs the matching extension and a session.save_path"};
  p.Directives["session.save_path"] = PHPDirective{
      "pool", "", {}, {"tcp://", "redis://", "unix://"},
      "the session store, never a directory: the account's own tmp directory is not the customer's to move"};
  p.Extensions = CatalogueDefaultExtensions();
  return p;
}

PHPPolicy NodeDefaultPHPPolicy() {
  PHPPolicy p = DefaultPHPPolicy();
  p.Extensions = DefaultPHPExtensions();
  return p;
}

base::Result<PHPPolicy> LoadPHPPolicy() {
  PHPPolicy p;
  if (auto r = loadYAML(paths::At(kPHPPolicyFile), p); !r) {
    // Only a missing file falls back to the defaults. A file that fails to parse is an error, so a
    // typing slip does not silently replace the administrator's limits.
    if (IsMissing(r.error())) return NodeDefaultPHPPolicy();
    return base::Fail(r.error());
  }
  return p;
}

base::Result<void> PHPPolicy::Save() const { return saveYAML(paths::At(kPHPPolicyFile), *this); }

bool PHPPolicy::AllowsExtension(std::string_view name) const {
  return std::any_of(Extensions.begin(), Extensions.end(),
                     [&](const std::string& e) { return base::ascii::EqualFold(e, name); });
}

std::vector<std::string> PHPPolicy::DirectiveNames() const {
  std::vector<std::string> out;
  for (const auto& [name, d] : Directives) out.push_back(name);
  return out;
}

PHPCheck PHPPolicy::Check(const std::string& name, const std::string& value) const {
  auto it = Directives.find(name);
  if (it == Directives.end())
    return {{},
            base::Errorf("php.ini directive %q is not one an account may override on this node (allowed: %s — an "
                         "administrator widens the list in %s)",
                         name, join(DirectiveNames(), ", "), kPHPPolicyFile)};
  const PHPDirective& d = it->second;
  // Comes before the bounds, so that no kind of policy entry, not even one without a bound, lets a
  // quote or line break through.
  if (value.find_first_of("\n\r\"'") != std::string::npos)
    return {d, base::Errorf("value for %s must not contain quotes or newlines", name)};
  if (!d.Values.empty()) {
    for (const std::string& v : d.Values)
      if (base::ascii::EqualFold(v, value)) return {d, nullptr};
    return {d, base::Errorf("%s accepts %s by the node's PHP policy, not %q", name, join(d.Values, " or "), value)};
  }
  if (!d.Prefixes.empty()) {
    for (const std::string& p : d.Prefixes)
      if (value.starts_with(p)) return {d, nullptr};
    return {d, base::Errorf("%s must start with %s on this node (%q does not) — a filesystem path is rendered from "
                            "the account's own home and is not one an account may set",
                            name, join(d.Prefixes, " or "), value)};
  }
  if (!d.Max.empty()) {
    auto size = ParsePHPSize(value);
    if (!size) return {d, base::Errorf("%s takes a number or a size like 256M, not %q", name, value)};
    // The cap can come from a hand-edited file, so it may not parse; the override is then refused
    // rather than left unlimited.
    auto max = ParsePHPSize(d.Max);
    if (!max) return {d, base::Errorf("policy for %s has an unreadable max %q", name, d.Max)};
    // With a cap of 512M, which is 536870912, "512M" passes and "1G", 1073741824, does not.
    // Negative numbers need their own test: -1, which PHP takes as no limit for memory_limit,
    // would otherwise sit below the cap.
    if (*size < 0 || *size > *max)
      return {d, base::Errorf("%s is capped at %s by the node's PHP policy (asked for %s)", name, d.Max, value)};
  }
  return {d, nullptr};
}

base::Result<int64_t> ParsePHPSize(std::string_view text) {
  std::string_view t = base::ascii::TrimSpace(text);
  if (t.empty()) return base::Fail(base::New("empty"));
  int64_t unit = 1;
  switch (t.back()) {
    case 'K': case 'k': unit = 1024; break;
    case 'M': case 'm': unit = 1048576; break;
    case 'G': case 'g': unit = 1073741824; break;
    default: break;
  }
  // Trimming again lets "256 M" read as 256 times 1048576, which is 268435456.
  if (unit != 1) t = base::ascii::TrimSpace(t.substr(0, t.size() - 1));
  auto n = base::ParseInt(t, 64);
  if (!n) return base::Fail(n.error());
  int64_t bytes = 0;
  // The product can overflow even when the number itself fits: 8589934592G is 2^33 times 2^30, one
  // more than int64_t can hold.
  if (__builtin_mul_overflow(*n, unit, &bytes))
    return base::Fail(base::Errorf("%s is beyond the largest size PHP reads", std::string(base::ascii::TrimSpace(text))));
  return bytes;
}

std::string PHPScanDirFor(const std::string& ver, const std::string& pool, const PHPVersion& build) {
  std::string own = PHPPoolIniDir(ver, pool);
  std::string prefix = phpPrefixOf(build);
  // PHP reads these directories from left to right and a later setting overrides an earlier one,
  // so the pool's own directory comes last.
  if (!prefix.empty()) return prefix + "/etc/conf.d:" + own;
  return ":" + own;
}

}  // namespace kelvra::state
