// The administrator's PHP policy, /etc/kelvra/php-policy.yaml: which php.ini
// directives an account may override, within which bounds, and which
// extensions it may enable. Also the php.ini size reader and the ini scan
// directory of a pool, which the PHP services share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "state/php.hpp"

namespace kelvra::state {

// The bound on one directive. At most one kind applies, in this order:
// Values, Prefixes, Max. None accepts any value that passes the character
// test of Check.
struct PHPDirective {
  std::string Scope;                  // "request" or "pool"
  std::string Max;                    // a number or size ParsePHPSize reads
  std::vector<std::string> Values;    // closed set, compared without case
  std::vector<std::string> Prefixes;  // openings a value must start with
  std::string Note;
};
KV_RECORD(PHPDirective, KV_FIELD(Scope, R"(json:"scope" yaml:"scope")"),
          KV_FIELD(Max, R"(json:"max,omitempty" yaml:"max,omitempty")"),
          KV_FIELD(Values, R"(json:"values,omitempty" yaml:"values,omitempty")"),
          KV_FIELD(Prefixes, R"(json:"prefixes,omitempty" yaml:"prefixes,omitempty")"),
          KV_FIELD(Note, R"(json:"note,omitempty" yaml:"note,omitempty")"));

// The result of Check: the directive's bound (zero when it is not in the
// policy) and nil when the override is allowed.
struct PHPCheck {
  PHPDirective directive;
  base::Error err;
};

struct PHPPolicy {
  std::map<std::string, PHPDirective> Directives;
  std::vector<std::string> Extensions;

  // Writes the record to /etc/kelvra/php-policy.yaml atomically.
  base::Result<void> Save() const;
  // Whether Extensions holds the name, compared without case.
  bool AllowsExtension(std::string_view name) const;
  // The directive names, sorted.
  std::vector<std::string> DirectiveNames() const;
  // Whether an account may set directive `name` to `value`.
  PHPCheck Check(const std::string& name, const std::string& value) const;
};
KV_RECORD(PHPPolicy, KV_FIELD(Directives, R"(json:"directives" yaml:"directives")"),
          KV_FIELD(Extensions, R"(json:"extensions" yaml:"extensions")"));

// /etc/kelvra/php-policy.yaml, as the system names it.
inline constexpr std::string_view kPHPPolicyFile = "/etc/kelvra/php-policy.yaml";

// The built-in policy: 11 directives and the catalogue's defaults. A fresh
// record on every call.
PHPPolicy DefaultPHPPolicy();
// The built-in policy with only the defaults an installed build offers.
PHPPolicy NodeDefaultPHPPolicy();
// The node's policy; the node default when the file is missing (nothing is
// written). Other read and parse errors come back as they are.
base::Result<PHPPolicy> LoadPHPPolicy();

// A php.ini size in bytes: a decimal integer with an optional K, M or G.
// An integer times its unit beyond 64 bits is an error.
base::Result<int64_t> ParsePHPSize(std::string_view text);

// The PHP_INI_SCAN_DIR of pool `pool` on series key `ver` run by `build`:
// the build's own conf.d (an empty element for the distribution's compiled-
// in directory), then the pool's ini directory.
std::string PHPScanDirFor(const std::string& ver, const std::string& pool, const PHPVersion& build);

}  // namespace kelvra::state
