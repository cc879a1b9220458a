// Node-wide fixed tables: registry paths, name and value patterns, the
// secret-removal patterns of the certificate log, firewall levels, drop-in
// targets with their forbidden-directive rules, and the component packages.
//
// Tables are built once, on first use, and read-only afterwards; threads
// share them without locking.
#pragma once

#include <re2/re2.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::state {

// Registry paths (system paths; pass them through paths::At).
inline constexpr std::string_view kAppsRegistry = "/var/lib/kelvra/apps/registry.json";
inline constexpr std::string_view kAppsSnapshots = "/var/lib/kelvra/apps/snapshots";
inline constexpr std::string_view kAppsRuns = "/var/lib/kelvra/apps/runs";
inline constexpr std::string_view kGitRegistry = "/var/lib/kelvra/git/registry.json";
inline constexpr std::string_view kWPRegistry = "/var/lib/kelvra/wp/registry.json";
inline constexpr std::string_view kWPClones = "/var/lib/kelvra/wp/clones";
inline constexpr std::string_view kWPSnapshots = "/var/lib/kelvra/wp/snapshots";
inline constexpr std::string_view kWPRuns = "/var/lib/kelvra/wp/runs";
inline constexpr std::string_view kWPVuln = "/var/lib/kelvra/wp/vuln";

// Name and value patterns; anchored ones must match the whole text
// (RE2::FullMatch or PartialMatch both work for them). A domain name has no
// pattern here: base::validDomain is the one check of it, the `domain`
// validator's (its pattern and the limits of DNS).
struct NamePatterns {
  re2::RE2 Username{R"(^[a-z][a-z0-9]{2,15}$)"};
  re2::RE2 DBName{R"(^[a-z0-9_]{1,16}$)"};
  re2::RE2 MailboxLocal{R"(^[a-z0-9]([a-z0-9._-]{0,62}[a-z0-9])?$)"};
  re2::RE2 NotifyEmail{R"(^[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}$)"};
  re2::RE2 BackupClient{R"(^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$)"};
  re2::RE2 BrandSlug{R"(^[a-z0-9][a-z0-9-]{0,31}$)"};
  re2::RE2 BrandColor{R"(^#[0-9a-fA-F]{6}$)"};
  re2::RE2 FTPLogin{R"(^[a-zA-Z0-9]([a-zA-Z0-9._-]{0,62}(@[a-zA-Z0-9.-]{1,190})?)$)"};
  re2::RE2 GitDeployment{R"(^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$)"};
  re2::RE2 GitKeyName{R"(^[a-zA-Z0-9][a-zA-Z0-9_-]{0,63}$)"};
  re2::RE2 GitRelease{R"(^[0-9]{8}T[0-9]{6}Z-[0-9a-f]{7,40}$)"};
  re2::RE2 PHPExtension{R"(^[a-z][a-z0-9_]{0,31}$)"};
  re2::RE2 ProtectedUser{R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,62}$)"};
  re2::RE2 ProtectedPathChars{R"([^A-Za-z0-9._-]+)"};
  re2::RE2 SSHKeyLabel{R"(^[A-Za-z0-9][A-Za-z0-9 ._@-]{0,39}$)"};
};
const NamePatterns& Patterns();

// The minimum run length of the token-like and base64-like secret patterns.
inline constexpr int kSecretRunMin = 40;

// The secret-removal patterns of the certificate log, in the order they are
// applied: PEM block, authorization header, bearer/basic credential, key or
// token header, key or password parameter, token-like run, base64-like run.
const std::vector<const re2::RE2*>& SecretPatterns();

// Firewall mode order: "off" 0, "detect" 1, "block" 2; -1 for any other text.
int WAFLevel(std::string_view mode);

// A configuration drop-in target.
struct DropinTarget {
  std::string Name;
  std::string File;     // rendered file, or a description for per-series files
  std::string Service;
  bool Reload = false;  // reloaded, else restarted
  std::string ConfigTest;
  std::string HealthCheck;
  std::string HealthKey;  // translatable message key of the health check, when it has one
  std::string Comment;    // comment marker
  std::string Ext;
  std::string Summary;
  std::string SummaryKey;
};
const std::map<std::string, DropinTarget>& DropinTargets();

// A forbidden-directive rule; no targets means every target.
struct ForbiddenRule {
  std::string Name;
  std::vector<std::string> Targets;
  std::unique_ptr<re2::RE2> Pattern;
  bool SectionHeader = false;  // tested against section header lines only; a non-match is the violation
  ForbiddenRule(std::string name, std::vector<std::string> targets, std::string_view pattern, bool header = false)
      : Name(std::move(name)), Targets(std::move(targets)), Pattern(std::make_unique<re2::RE2>(pattern)),
        SectionHeader(header) {}
};
const std::vector<ForbiddenRule>& ForbiddenRules();

// The node's component packages and those handed out by component delivery.
bool IsComponentPackage(std::string_view name);
bool IsDeliveredComponentPackage(std::string_view name);
// The delivered components, sorted.
const std::vector<std::string>& DeliveredComponentPackages();
const std::vector<std::string>& ComponentPackages();

// A run id must be one path element: not empty, ".", ".." and without "/" or "\".
base::Result<void> validRunID(std::string_view id);

}  // namespace kelvra::state
