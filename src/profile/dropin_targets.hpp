// The services that accept a configuration drop-in, the names they answer
// to, where their drop-ins are rendered, and the forbidden-directive rules
// that keep a drop-in from taking over what the node renders itself. The
// catalogue and the rules are built once, on first use, and read-only
// afterwards: any thread may read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/message.hpp"

namespace kelvra::profile {

struct DropinTarget {
  std::string Name;
  std::string Summary;
  std::optional<opreg::Message> SummaryMsg;
  std::string Path;  // one render path; empty for php and fpm
  bool PerPHPSeries = false;
  bool PerFPMSeries = false;
  std::string Service;
  bool Reload = false;
  std::string ConfigTest;
  std::string HealthCheck;
  std::optional<opreg::Message> HealthCheckMsg;
  std::string Comment;
  std::string Extension;
  std::string Note;
};

// One refused line of a drop-in.
struct DropinViolation {
  int64_t Line = 0;
  std::string Text;
  std::string Class;
  std::string Why;

  // "line %d: %s — %s (forbidden directive class: %s)"
  std::string Error() const;
};
KV_RECORD(DropinViolation, KV_FIELD(Line, R"(json:"line")"), KV_FIELD(Text, R"(json:"text")"),
          KV_FIELD(Class, R"(json:"class")"), KV_FIELD(Why, R"(json:"why")"));

// One forbidden-directive rule as callers see it.
struct DropinRuleInfo {
  std::string Class;
  std::string Why;
};
const std::vector<DropinRuleInfo>& dropinRules();

// By name or alias (trimmed, any case); "unknown drop-in target %q — this
// node accepts %s" otherwise.
base::Result<DropinTarget> LookupDropinTarget(std::string_view name);
// apache, fpm, mariadb, nginx, php, sysctl, valkey.
std::vector<std::string> DropinTargetNames();

// The forbidden lines of a text, in line order.
std::vector<DropinViolation> CheckDropin(std::string_view text, const DropinTarget& target);

}  // namespace kelvra::profile
