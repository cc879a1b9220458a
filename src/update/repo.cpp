/*
 * Turns the node's update settings into a repository URL, a keyring path and apt source fields.
 * repoUpdatesConfig does the cleaning, and repoURL goes through it, so both agree on when no
 * repository is set. The cleaned URL has lost one trailing slash, which repoSourceFields puts
 * back.
 */
#include "update/repo.hpp"

#include "base/ascii.hpp"

namespace kelvra::update {

base::Error ErrNoPackageSource() {
  return base::New(
      "this server has no package source: set updates.repo.url in /etc/kelvra/node.yaml (bootstrap/install.sh "
      "writes it), then run kelvctl reconcile");
}

base::Result<state::UpdatesConfig> repoUpdatesConfig(const state::NodeState& node) {
  state::UpdatesConfig cfg = node.Updates;
  std::string_view url = base::ascii::TrimSpace(cfg.Repo.URL);
  if (url.ends_with('/')) url.remove_suffix(1);
  if (url.empty()) return base::Fail(ErrNoPackageSource());
  // The view points into this very string, so a separate copy is made before it is overwritten.
  cfg.Repo.URL = std::string(url);
  return cfg;
}

base::Result<std::string> repoURL(const state::NodeState& node) {
  auto cfg = repoUpdatesConfig(node);
  if (!cfg) return base::Fail(cfg.error());
  return cfg->Repo.URL;
}

std::string repoKeyring(const state::UpdatesConfig& cfg) {
  std::string_view key = base::ascii::TrimSpace(cfg.Repo.Keyring);
  return key.empty() ? std::string("/usr/share/keyrings/kelvra-archive-keyring.gpg") : std::string(key);
}

std::string repoSourceFields(std::string_view url, std::string_view suite, std::string_view keyring) {
  return "Types: deb\nURIs: " + std::string(url) + "/\nSuites: " + std::string(suite) +
         "\nComponents: main\nArchitectures: amd64\nSigned-By: " + std::string(keyring) + "\n";
}

// A port stays in the result, and text without either scheme is cut at its first slash.
std::string repoHost(std::string_view url) {
  if (url.starts_with("https://"))
    url.remove_prefix(8);
  else if (url.starts_with("http://"))
    url.remove_prefix(7);
  return std::string(url.substr(0, url.find('/')));
}

}  // namespace kelvra::update
