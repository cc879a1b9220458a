// The update repository as other subsystems see it: its URL and host, from
// the node record's `updates.repo` settings, or on a node set up before those
// existed, from the product's older apt source files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "state/node.hpp"

namespace kelvra::update {

// The error when no repository is configured.
base::Error ErrNoPackageSource();

// The node's update settings with Repo.URL read through RepoURL. When they
// name no repository, the keyring comes from the Signed-By of the older
// kelvra.sources (when it names one) and the URL from legacySourceURL. `out`
// is filled in every case; fails with ErrNoPackageSource when it still names
// no repository. Without a record, node.yaml is loaded (a node.yaml that does
// not load counts as empty settings).
base::Error repoUpdatesConfig(state::UpdatesConfig& out);
base::Result<state::UpdatesConfig> repoUpdatesConfig(const state::NodeState& node);
// The repository URL: the record's RepoURL, else legacySourceURL, else
// ErrNoPackageSource. Without a record, node.yaml is loaded first.
base::Result<std::string> repoURL();
base::Result<std::string> repoURL(const state::NodeState& node);
// The repository root of the first older product apt source that reads and
// names a URI (kelvra.sources, its parked copy, kelvra-fleet.sources); empty
// when none does.
std::string legacySourceURL();
// An apt source URL reduced to the repository root: no user and password
// before the host, nothing from "/entitled/" on, no trailing "/".
std::string repoRoot(std::string_view url);
// The keyring of those settings (RepoKeyring).
std::string repoKeyring(const state::UpdatesConfig& cfg);
// The deb822 fields of a source in Kelvra's repository: "Types: deb", the
// URIs (the URL and a slash), the suite, component main, amd64 and the
// keyring, one line each.
std::string repoSourceFields(std::string_view url, std::string_view suite, std::string_view keyring);
// The product's apt source for a suite: a header naming where it comes
// from, then repoSourceFields of RepoURL, the suite and RepoKeyring.
std::string Source(const state::UpdatesConfig& cfg, std::string_view suite);
// The first "Types: deb" stanza with URIs of a deb822 sources file: its
// first URI without trailing "/", its first suite and its Signed-By value;
// all empty when no stanza qualifies.
struct SourceFields {
  std::string URI, Suite, SignedBy;
};
SourceFields ParseSources(std::string_view text);
// The URL without a leading "https://" or "http://" and without everything
// from the first "/".
std::string repoHost(std::string_view url);

// The authority of an absolute URL ("<scheme>://[user@]host[:port]/..."):
// the host as written (an IPv6 literal with its brackets) and the port, empty
// when the URL names none. Nothing when there is no scheme, no host, a port
// that is not digits, or a byte below 0x21 or 0x7f anywhere.
struct URLAuthority {
  std::string Host, Port;
  // "host" or "host:port".
  std::string HostPort() const { return Port.empty() ? Host : Host + ":" + Port; }
};
std::optional<URLAuthority> parseURLAuthority(std::string_view url);

}  // namespace kelvra::update
