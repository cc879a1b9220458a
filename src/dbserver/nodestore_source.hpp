// The apt source and pin of the PostgreSQL project's packages, mirrored into
// Kelvra's repository, for the majors the distribution does not ship. Only
// the node store's major upgrade lays them; the default major comes from the
// distribution's own archive.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::dbserver {

inline constexpr std::string_view kPGSuite = "postgresql-pgdg";

// /etc/apt/sources.list.d/kelvra-postgresql.sources and
// /etc/apt/preferences.d/kelvra-postgresql.pref (0644), written when their
// content differs; apt-get update -qq when either changed. Without a package
// source on the node, update::ErrNoPackageSource.
base::Error ensurePGSource(const opreg::Ctx& ctx);

// The two files' texts.
std::string pgSourceText(std::string_view repoURL, std::string_view keyring);
std::string pgPinText();

}  // namespace kelvra::dbserver
