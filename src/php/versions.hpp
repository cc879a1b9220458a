// The PHP series installed on the node: php.list, php.add, php.remove and
// php.set. The SAPI follows the web server: lsphp under "litespeed", FPM
// otherwise. A series is one package of the product's own builds
// (kelvra-php<key>, kelvra-lsphp<key>), found afterwards by the PHP
// registry on disk.
//
// php.add, php.remove and php.set run under the node write lock; php.list
// reads without it.
#pragma once

#include "state/php.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "web/domain.hpp"

namespace kelvra::php {

// A series as typed, as its key (state holds the one rule).
using state::normalizePHPVer;

// One installed series.
struct PHPVersionView {
  std::string Version;
  std::string Dot;
  std::string Source;  // "kelvra" or "distro"
  std::string Status;  // "supported", "security" or "eol"
  bool Default = false;
  std::string SAPI;
  std::string Package;
  std::string EOL;
  std::string Coverage;
  bool Dismissible = false;
};
KV_RECORD(PHPVersionView, KV_FIELD(Version, R"(json:"version")"), KV_FIELD(Dot, R"(json:"dot")"),
          KV_FIELD(Source, R"(json:"source")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(Default, R"(json:"default")"), KV_FIELD(SAPI, R"(json:"sapi")"),
          KV_FIELD(Package, R"(json:"package")"), KV_FIELD(EOL, R"(json:"eol,omitempty")"),
          KV_FIELD(Coverage, R"(json:"coverage,omitempty")"), KV_FIELD(Dismissible, R"(json:"dismissible")"));

// php.list's result: a JSON array with its own text.
struct PHPList {
  std::vector<PHPVersionView> Views;
  std::string Text() const;
};
KV_LIST_RECORD(PHPList, Views)

struct PHPListParams {};
KV_RECORD(PHPListParams);

struct PHPVersionParams {
  std::string Version;
};
KV_RECORD(PHPVersionParams, KV_FIELD(Version, R"t(json:"version" arg:"1" doc:"PHP series (e.g. 84 or 8.4)")t"));

struct PHPSetParams {
  std::string Domain;
  std::string Version;
  bool Force = false;
};
KV_RECORD(PHPSetParams, KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Domain to switch")"),
          KV_FIELD(Version, R"t(json:"version" arg:"2" doc:"PHP series (e.g. 84 or 8.4)")t"),
          KV_FIELD(Force,
                   R"(json:"force" cli:"force" ai:"-" doc:"Switch even when a managed application does not support the series")"));

base::Result<PHPList> phpList();
base::Result<PHPVersionView> phpAdd(opreg::Ctx& ctx, const PHPVersionParams& p);
base::Result<PHPVersionView> phpRemove(opreg::Ctx& ctx, const PHPVersionParams& p);
base::Result<web::DomainView> phpSet(opreg::Ctx& ctx, const PHPSetParams& p);

// The time the listings judge support states by; tests fix it.
using ClockFn = base::Time (*)();
void SetClockForTesting(ClockFn fn);

}  // namespace kelvra::php
