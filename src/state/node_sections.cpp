/*
 * Turns the raw texts of the updates section into the values callers act on, falling back to a
 * default or to the maintenance window where a text is unset.
 */
#include "state/node_sections.hpp"

#include "base/ascii.hpp"

namespace kelvra::state {

bool UpdatesConfig::IsChannel(std::string_view name) {
  for (const char* c : kChannels)
    if (name == c) return true;
  return false;
}

std::string UpdatesConfig::ChannelName() const { return IsChannel(Channel) ? Channel : kDefaultChannel; }

std::string UpdatesConfig::WindowSpec(const MaintenanceConfig& maintenance) const {
  return Window.empty() ? maintenance.WindowSpec() : Window;
}

std::string UpdatesConfig::RepoURL() const {
  std::string_view url = base::ascii::TrimSpace(Repo.URL);
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string UpdatesConfig::RepoKeyring() const {
  std::string_view key = base::ascii::TrimSpace(Repo.Keyring);
  return key.empty() ? std::string(kDefaultKeyring) : std::string(key);
}

bool UpdatesConfig::SuiteAllowed(std::string_view suite) const {
  // A non-empty list replaces the channels and does not extend them: with only "beta" listed,
  // "stable" is refused.
  if (Repo.Suites.empty()) return IsChannel(suite);
  for (const std::string& s : Repo.Suites)
    if (base::ascii::TrimSpace(s) == suite) return true;
  return false;
}

// Both tests count: a listed suite that is no channel passes SuiteAllowed but fails here.
bool UpdatesConfig::ReleaseChannelSuite(std::string_view suite) const { return IsChannel(suite) && SuiteAllowed(suite); }

}  // namespace kelvra::state
