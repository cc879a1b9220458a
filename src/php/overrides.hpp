// A website's own php.ini overrides and extensions within the node's PHP
// policy: php.override.list|set|unset and php.ext.list|enable|disable. The
// desired state is the website record's php_overrides and php_extensions; a
// website that stores any override or extension runs in a PHP pool of its
// own, because a pool reads startup settings and extensions only when its
// interpreter starts.
//
// The changes run under the node write lock; the listing reads without it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/php_extensions.hpp"
#include "state/php_policy.hpp"

namespace kelvra::php {

struct PHPOverrideView {
  std::string Domain;
  std::string Account;
  std::string PHP;
  std::string Pool;
  bool Dedicated = false;
  std::map<std::string, std::string> Settings;  // applied per request
  std::map<std::string, std::string> Startup;   // opcache.* and zend.*: read when the interpreter starts
  std::vector<std::string> Extensions;
  std::map<std::string, std::string> Refused;  // name to the policy's refusal
};
KV_RECORD(PHPOverrideView, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(PHP, R"(json:"php")"), KV_FIELD(Pool, R"(json:"pool")"), KV_FIELD(Dedicated, R"(json:"dedicated")"),
          KV_FIELD(Settings, R"(json:"settings,omitempty")"), KV_FIELD(Startup, R"(json:"startup,omitempty")"),
          KV_FIELD(Extensions, R"(json:"extensions,omitempty")"), KV_FIELD(Refused, R"(json:"refused,omitempty")"));

struct PHPOverrideList {
  std::vector<PHPOverrideView> Views;
  std::string Text() const;
};
KV_LIST_RECORD(PHPOverrideList, Views)

struct PHPOverrideListParams {
  std::string Domain;
};
KV_RECORD(PHPOverrideListParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" default:"" doc:"Domain to show; omit for every domain")"));

struct PHPOverrideSetParams {
  std::string Domain, Key, Value;
};
KV_RECORD(PHPOverrideSetParams, KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Domain to change")"),
          KV_FIELD(Key, R"t(json:"key" arg:"2" doc:"php.ini directive, e.g. memory_limit")t"),
          KV_FIELD(Value, R"t(json:"value" arg:"3" doc:"Value, e.g. 512M")t"));

struct PHPOverrideUnsetParams {
  std::string Domain, Key;
};
KV_RECORD(PHPOverrideUnsetParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Domain to change")"),
          KV_FIELD(Key, R"(json:"key" arg:"2" doc:"php.ini directive to drop")"));

// One website's extensions: what it stores, what its build has, what the
// policy allows, and so what it may switch on.
struct PHPExtView {
  std::string Domain;
  std::string PHP;
  std::vector<std::string> Enabled;
  std::vector<std::string> Pool;
  std::vector<std::string> Available;
  std::vector<std::string> Allowed;
  std::vector<std::string> BuiltIn;
  std::vector<std::string> Offered;
  std::vector<state::PHPExtension> Catalogue;
  std::string Note;
  std::string Text() const;
};
KV_RECORD(PHPExtView, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(PHP, R"(json:"php")"),
          KV_FIELD(Enabled, R"(json:"enabled,omitempty")"), KV_FIELD(Pool, R"(json:"pool,omitempty")"),
          KV_FIELD(Available, R"(json:"available,omitempty")"), KV_FIELD(Allowed, R"(json:"allowed,omitempty")"),
          KV_FIELD(BuiltIn, R"(json:"built_in,omitempty")"), KV_FIELD(Offered, R"(json:"offered,omitempty")"),
          KV_FIELD(Catalogue, R"(json:"catalogue,omitempty")"), KV_FIELD(Note, R"(json:"note,omitempty")"));

struct PHPExtListParams {
  std::string Domain;
};
KV_RECORD(PHPExtListParams, KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Domain to show")"));

struct PHPExtParams {
  std::string Domain, Ext;
};
KV_RECORD(PHPExtParams,
          KV_FIELD(Domain,
                   R"(json:"domain" arg:"1" validate:"domain" doc:"Domain whose account pool gets the extension")"),
          KV_FIELD(Ext, R"t(json:"ext" arg:"2" doc:"Extension name, e.g. redis")t"));

// The extensions a website may enable: the allowed ones its build can load,
// catalogue entries first in catalogue order, then the policy's others in
// its order; with the catalogue entry of each (a bare name for the others).
struct OfferedExtensions {
  std::vector<std::string> Names;
  std::vector<state::PHPExtension> Catalogue;
};
OfferedExtensions offeredExtensions(const std::vector<std::string>& allowed, const std::vector<std::string>& loadable);

// The website's overrides as the policy in force judges them.
PHPOverrideView overrideViewOf(const state::Domain& site, const state::PHPPolicy& policy);

base::Result<PHPOverrideList> phpOverrideList(opreg::Ctx& ctx, const PHPOverrideListParams& p);
base::Result<PHPOverrideView> phpOverrideSet(opreg::Ctx& ctx, const PHPOverrideSetParams& p);
base::Result<PHPOverrideView> phpOverrideUnset(opreg::Ctx& ctx, const PHPOverrideUnsetParams& p);

base::Result<PHPExtView> phpExtList(opreg::Ctx& ctx, const PHPExtListParams& p);
base::Result<PHPExtView> phpExtEnable(opreg::Ctx& ctx, const PHPExtParams& p);
base::Result<PHPExtView> phpExtDisable(opreg::Ctx& ctx, const PHPExtParams& p);

// Registers the six site operations (before the policy operations).
void registerPHPOverrideOps();

}  // namespace kelvra::php
