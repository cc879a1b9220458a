// The administrator's PHP policy operations: show it, put a directive into
// the customer set or take it out, and allow or deny an extension. Every
// change is written to /etc/kelvra/php-policy.yaml and converged over the
// whole node before the operation returns; no website record is touched.
//
// The four changes run under the node write lock; php.policy.show reads
// without it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/php_extensions.hpp"
#include "state/php_policy.hpp"

namespace kelvra::php {

struct PHPPolicyView {
  std::string File;
  std::map<std::string, state::PHPDirective> Directives;
  std::vector<std::string> Extensions;
  std::vector<std::string> Forbidden;
  std::vector<std::string> Available;
  std::vector<state::PHPExtension> Catalogue;
  std::string Text() const;
};
KV_RECORD(PHPPolicyView, KV_FIELD(File, R"(json:"file")"), KV_FIELD(Directives, R"(json:"directives")"),
          KV_FIELD(Extensions, R"(json:"extensions")"), KV_FIELD(Forbidden, R"(json:"forbidden,omitempty")"),
          KV_FIELD(Available, R"(json:"available,omitempty")"), KV_FIELD(Catalogue, R"(json:"catalogue,omitempty")"));

struct PHPPolicyShowParams {};
KV_RECORD(PHPPolicyShowParams);

struct PHPPolicySetParams {
  std::string Directive, Scope, Max, Values, Prefixes, Note;
};
KV_RECORD(PHPPolicySetParams,
          KV_FIELD(Directive, R"t(json:"directive" arg:"1" doc:"php.ini directive, e.g. memory_limit")t"),
          KV_FIELD(Scope,
                   R"t(json:"scope" cli:"scope" enum:"request,pool" default:"request" doc:"request (per request) or pool (per interpreter)")t"),
          KV_FIELD(Max, R"t(json:"max" cli:"max" doc:"Ceiling for a number or a size, e.g. 512M")t"),
          KV_FIELD(Values, R"(json:"values" cli:"values" doc:"Comma-separated closed set of accepted values")"),
          KV_FIELD(Prefixes,
                   R"(json:"prefixes" cli:"prefixes" doc:"Comma-separated openings a free-text value must start with")"),
          KV_FIELD(Note, R"(json:"note" cli:"note" doc:"One line of explanation, shown beside the bound")"));

struct PHPPolicyUnsetParams {
  std::string Directive;
};
KV_RECORD(PHPPolicyUnsetParams,
          KV_FIELD(Directive, R"(json:"directive" arg:"1" doc:"php.ini directive to take out of the customer set")"));

struct PHPPolicyExtParams {
  std::string Ext;
};
KV_RECORD(PHPPolicyExtParams, KV_FIELD(Ext, R"t(json:"ext" arg:"1" doc:"Extension name, e.g. redis")t"));

// The ten directives that never enter the customer set, in their fixed order.
const std::vector<std::string>& forbiddenPHPDirectives();
// The trimmed name is one of them, case ignored.
bool forbiddenPHPDirective(std::string_view name);
// The node-wide reconcile with the node record (every PHP change converges so).
base::Error reconcilePHPPolicy(opreg::Ctx& ctx);

base::Result<PHPPolicyView> phpPolicyShow(opreg::Ctx& ctx, const PHPPolicyShowParams& p);
base::Result<PHPPolicyView> phpPolicySet(opreg::Ctx& ctx, const PHPPolicySetParams& p);
base::Result<PHPPolicyView> phpPolicyUnset(opreg::Ctx& ctx, const PHPPolicyUnsetParams& p);
base::Result<PHPPolicyView> phpPolicyExtAllow(opreg::Ctx& ctx, const PHPPolicyExtParams& p);
base::Result<PHPPolicyView> phpPolicyExtDeny(opreg::Ctx& ctx, const PHPPolicyExtParams& p);

}  // namespace kelvra::php
