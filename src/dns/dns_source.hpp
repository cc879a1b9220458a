// The PowerDNS package source: the deb822 source and apt pin of the one
// branch the node runs, and moving an installed server onto that branch.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::dns {

inline constexpr const char* kPDNSBranch = "5.1";
inline constexpr const char* kPDNSSuite = "powerdns-auth-51";

// The apt source and pin of the branch, apt-get update when either changed.
base::Error ensurePDNSSource(const opreg::Ctx& ctx, const state::NodeState& node);
// An installed server off the branch is moved onto it.
base::Error ensurePDNSVersion(const opreg::Ctx& ctx);
bool pdnsVersionOnTrack(std::string_view version);
bool pdnsOnTrack();
// pdns.conf still reads the drop-in directory (once a drop-in was rendered).
base::Error pdnsIncludesKelvra();

// The two apt files, as written.
std::string pdnsSourceFile(std::string_view repoURL, std::string_view keyring);
std::string pdnsPinFile();

}  // namespace kelvra::dns
