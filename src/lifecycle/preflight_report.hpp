// The join preflight's report: one row per check, counted into a report that
// renders as text and sets the command's exit status. Also the two fixed
// tables the machine checks judge by. Constant tables; any thread may read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.hpp"

namespace kelvra::lifecycle {

// One row: Status is "pass", "warn", "fail" or "skip".
struct PreflightCheck {
  std::string Name;
  std::string Status;
  std::string Detail;
  std::string Remedy;
  std::string Role;
};
KV_RECORD(PreflightCheck, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(Detail, R"(json:"detail")"), KV_FIELD(Remedy, R"(json:"remedy,omitempty")"),
          KV_FIELD(Role, R"(json:"role,omitempty")"));

struct PreflightReport {
  std::string Hostname;
  std::vector<std::string> Roles;
  bool Existing = false;
  std::vector<PreflightCheck> Checks;
  bool Pass = false;
  int64_t Failed = 0;
  int64_t Warned = 0;
  std::string PublicIPv4;

  // Counts the rows into Failed, Warned and Pass.
  void Count();
  std::string Text() const;
  int ExitCode() const { return Pass ? 0 : 1; }
};
KV_RECORD(PreflightReport, KV_FIELD(Hostname, R"(json:"hostname")"), KV_FIELD(Roles, R"(json:"roles")"),
          KV_FIELD(Existing, R"(json:"existing")"), KV_FIELD(Checks, R"(json:"checks")"),
          KV_FIELD(Pass, R"(json:"pass")"), KV_FIELD(Failed, R"(json:"failed")"),
          KV_FIELD(Warned, R"(json:"warned")"), KV_FIELD(PublicIPv4, R"(json:"public_ipv4,omitempty")"));

// Minimum resources per role; the row with the empty role is every node's floor.
struct RoleRequirement {
  std::string Role;
  int64_t MemMB = 0;
  int64_t DiskGB = 0;
};
const std::vector<RoleRequirement>& roleRequirements();

// What `systemd-detect-virt --container` prints, and its label.
struct ContainerKind {
  std::string Kind;
  std::string Label;
};
const std::vector<ContainerKind>& containerKinds();

}  // namespace kelvra::lifecycle
