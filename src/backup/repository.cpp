/*
 * Turns a node's backup settings into the addresses restic and the REST calls use, and holds the
 * gate for operations that need a configured backup. Repository picks the form by target, and
 * RESTBase gives the plain URL of the same REST repository; both go through restBaseURL, so they
 * agree on the server. Nothing here contacts a repository: settings that do not form an address
 * come back as an error.
 */
#include "backup/repository.hpp"

#include "backup/settings.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::backup {

namespace {

// Takes every slash off both ends, so a path of slashes alone becomes empty and counts as missing.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Takes off one slash at most: "/srv/r/" becomes "/srv/r", and "/" becomes empty.
std::string_view dropOneSlash(std::string_view s) { return s.ends_with('/') ? s.substr(0, s.size() - 1) : s; }

}  // namespace

base::Result<std::string> restBaseURL(std::string_view endpoint) {
  std::string_view url = dropOneSlash(base::ascii::TrimSpace(endpoint));
  if (url.empty())
    return base::Fail(base::New("backup.endpoint is empty (the rest-server base URL, e.g. https://backup.example.com:8000)"));
  if (url.starts_with("https://") || url.starts_with("http://")) return std::string(url);
  if (url.find("://") != std::string_view::npos)
    return base::Fail(base::Errorf("a rest endpoint is an http(s) URL, got %q", std::string(endpoint)));
  return "https://" + std::string(url);
}

base::Result<std::string> Repository(const state::BackupConfig& b) {
  const std::string& Target = b.Target;
  const std::string& Endpoint = b.Endpoint;
  const std::string& Repo = b.Repo;
  const std::string path(trimSlashes(base::ascii::TrimSpace(Repo)));
  if (Target.empty())
    return base::Fail(base::New(
        "this node has no backup target configured (kelvctl backup configure --target sftp|s3|rest|rest-append-only …)"));
  if (Target == "s3") {
    if (Endpoint.empty()) return base::Fail(base::New("backup.endpoint is empty (the S3 endpoint, e.g. s3.amazonaws.com)"));
    if (path.empty())
      return base::Fail(base::New("backup.repo is empty (the bucket, optionally with a path: bucket/nodes/web1)"));
    return "s3:" + std::string(dropOneSlash(base::ascii::TrimSpace(Endpoint))) + "/" + path;
  }
  if (Target == "sftp") {
    if (Endpoint.empty())
      return base::Fail(base::New("backup.endpoint is empty (the sftp target, e.g. backup@storage.example.com)"));
    // Tests the setting as stored, since path has already lost its leading slash.
    if (!Repo.starts_with('/'))
      return base::Fail(base::Errorf("backup.repo must be an absolute path on the sftp target (got %q)", Repo));
    return "sftp:" + std::string(base::ascii::TrimSpace(Endpoint)) + ":" + std::string(dropOneSlash(Repo));
  }
  if (Target == "rest" || Target == "rest-append-only") {
    auto url = restBaseURL(Endpoint);
    if (!url) return base::Fail(url.error());
    if (Target == "rest-append-only" && !url->starts_with("https://"))
      return base::Fail(base::Errorf("a %s endpoint is https: the login is HTTP basic auth (got %q)", Target, Endpoint));
    return "rest:" + *url + (path.empty() ? "" : "/" + path) + "/";
  }
  return base::Fail(base::Errorf("unknown backup target %q (valid: %s)", Target,
                                 textfmt::Join({std::begin(kBackupTargets), std::end(kBackupTargets)}, ", ")));
}

base::Result<std::string> RESTBase(const state::BackupConfig& b) {
  if (!IsREST(b)) return base::Fail(base::Errorf("this node's backup target is %q, not a REST target", b.Target));
  auto url = restBaseURL(b.Endpoint);
  if (!url) return base::Fail(url.error());
  const std::string_view path = trimSlashes(base::ascii::TrimSpace(b.Repo));
  return path.empty() ? *url : *url + "/" + std::string(path);
}

// Cuts at the last @, so a user name may contain one: a@b@host gives host. Without an @ the whole
// endpoint is the host.
std::string SFTPHost(std::string_view endpoint) {
  const size_t at = endpoint.rfind('@');
  return std::string(base::ascii::TrimSpace(at == std::string_view::npos ? endpoint : endpoint.substr(at + 1)));
}

// The role is tested before the settings, so a node without it is told to add the role, not to
// configure a target.
base::Result<BackupGate> requireBackup() {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (!node->HasRole("backup"))
    return base::Fail(opreg::Fail("role_required", "",
                                  "this node does not have the backup role (kelvctl role add backup --target sftp "
                                  "--endpoint <user@host> --repo <path>)"));
  if (node->Backup.Target.empty() || node->Backup.Repo.empty())
    return base::Fail(opreg::Fail("not_configured", "",
                                  "the backup role has no target yet (kelvctl backup configure --target sftp "
                                  "--endpoint <user@host> --repo <path>)"));
  // Copied before the node is moved from; read afterwards, the section could be empty.
  state::BackupConfig backup = node->Backup;
  return BackupGate{.Node = std::move(*node), .Backup = std::move(backup)};
}

}  // namespace kelvra::backup
