// What the advisor asks of the subsystems built on it: the probes that
// fill its cache sections and the live facts a few rows read. Each slot is
// filled from its owner's registration (dns, ssh, mailsec, php, dbserver,
// firewall, apps, wp); an empty slot leaves its section unmeasured, or its
// row says what it could not read.
//
// Threads: the slots are written during registration, before any operation
// runs, and only read afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "advisor/check.hpp"
#include "advisor/records.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::advisor {

// One port opening of the node's firewall policy.
struct policyOpening {
  std::string Proto;  // "tcp", "udp"; empty counts as "tcp"
  std::string Spec;   // single ports and low-high ranges, comma-separated
};

// The database engine as the node reports it.
struct engineFacts {
  std::string Label;    // "MariaDB", "MySQL"
  std::string Version;  // "11.8.2-MariaDB-deb12"; empty when unknown
};

// One run of the application engine, the fields the advisor reads.
struct appRunFacts {
  std::string Instance, Account, Action, Verdict, RollbackDetail;
  std::optional<base::Time> StartedAt;
  bool RolledBack = false;
  bool DryRun = false;
};

// One advisory finding on a managed WordPress site.
struct vulnFinding {
  std::string Site, Account, Severity;
};
struct vulnReport {
  std::vector<vulnFinding> Findings;
  std::vector<std::string> Unmeasured;  // site ids without a measurement
  std::optional<base::Time> FeedGeneratedAt;
};

struct AdvisorHooks {
  // dns: the replication measure, the NOTIFY for secondaries behind, the row.
  AdvisorReplication (*measureReplication)(const opreg::Ctx* ctx, const AdvisorReplication& previous) = nullptr;
  void (*renotifyBehind)(const opreg::Ctx* ctx, const AdvisorReplication& section) = nullptr;
  NodeCheck (*replicationRow)(const AdvisorReplication& section) = nullptr;
  // ssh and mailsec: the login exposure of the last hour.
  AdvisorSSH (*sshProbe)() = nullptr;
  AdvisorMail (*mailProbe)() = nullptr;
  // php: the opcache pass after the pool named, and the requirements row.
  AdvisorOpcache (*measureOpcache)(const opreg::Ctx& ctx, const std::string& nextAfter) = nullptr;
  NodeCheck (*phpRequirements)() = nullptr;
  // dbserver: the engine's label and version.
  base::Result<engineFacts> (*dbEngine)() = nullptr;
  // firewall: the policy's openings and whether the program's own ruleset
  // is loaded.
  std::vector<policyOpening> (*firewallPorts)(const state::NodeState& node) = nullptr;
  bool (*nftTableIsOurs)() = nullptr;
  // apps: every run record, and the account of every managed installation.
  base::Result<std::vector<appRunFacts>> (*appRuns)() = nullptr;
  base::Result<std::vector<std::string>> (*installationAccounts)() = nullptr;
  // wp: the vulnerability matcher over every site and account.
  base::Result<vulnReport> (*vulnList)(opreg::Ctx& ctx) = nullptr;
};
AdvisorHooks& advisorHooks();

}  // namespace kelvra::advisor
