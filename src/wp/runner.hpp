// WP-CLI: the pinned program file, the PHP that runs it, and the runner,
// the one place a WP-CLI process starts. Everything the node does inside a
// WordPress installation runs through it as the account that owns the site,
// never as root, and inside the account's cage when the node isolates
// accounts (files/tool.hpp).
//
// A runner owns a private work directory in the account's home
// (.kelvra-wp-<random>, the account's, mode 0700) holding wp-cli.yml and
// WP-CLI's cache and packages. The directory is in the account's hands, so
// root touches it only through the descriptor it opened when it made it:
// files are written with openat to a fresh O_EXCL|O_NOFOLLOW temporary,
// fchown and renameat, and close removes the tree with unlinkat from that
// descriptor, following no link. A runner is used by one operation at a
// time and closed on every way out (its destructor closes it too).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "wp/htaccess.hpp"
#include "wp/registry.hpp"

namespace kelvra::wp {

inline constexpr std::string_view kWPCLIVersion = "2.12.0";
inline constexpr std::string_view kWPCLIPhar = "/usr/local/lib/kelvra/wp-cli-2.12.0.phar";
inline constexpr std::string_view kWPCLIURL =
    "https://github.com/wp-cli/wp-cli/releases/download/v2.12.0/wp-cli-2.12.0.phar";
// The published SHA-256 of the 2.12.0 phar.
inline constexpr std::string_view kWPCLISHA256 = "ce34ddd838f7351d6759068d09793f26755463b4a4610a5a5c0a97b68220d85c";

// Where WP-CLI comes from and what it must match (node.yaml
// wordpress.wp_cli_url, wp_cli_sha512, wp_cli_sha256; the URL and SHA-256
// have built-in defaults, the SHA-512 none). A file is accepted only when
// every digest that is set matches, and never when none is set.
struct WPCLIPin {
  std::string url, sha512, sha256;
};
WPCLIPin wpCLIPin();

struct WPPharCheck {
  bool ok = false;
  std::string sha512;  // 128 lower-case hex digits; empty when unreadable
  std::string sha256;
};
// Whether the file matches the pin. A verified digest is remembered per
// process by path, size and modification time.
WPPharCheck wpPharVerified(const std::string& path);
// The pinned WP-CLI, downloaded and checked when the file is missing or does
// not match; download_failed or checksum_mismatch, the old file kept.
base::Result<std::string> ensureWPCLI(const opreg::Ctx& ctx);

struct wpPHPChoice {
  std::string bin;  // the CLI binary, or "php" for the system PHP
  std::string dot;  // "8.4", or "system"
  std::string xy;   // "84"; empty for the system PHP
};
struct WPPHP {
  wpPHPChoice php;
  std::string warning;
};
// The PHP that runs WP-CLI for a site of this domain: the site's own series
// when it is 7.4 or newer and has its binary, else the newest such series,
// else the system PHP; php_not_installed when there is none.
base::Result<WPPHP> wpPHP(const state::Domain& dom);

// WP-CLI sections of wp-cli.yml: command ("config create") to its default
// arguments.
using WPSecrets = std::map<std::string, std::map<std::string, std::string>>;

class WPRunner {
 public:
  ~WPRunner();
  WPRunner(const WPRunner&) = delete;
  WPRunner& operator=(const WPRunner&) = delete;

  // Writes wp-cli.yml with these sections; a value that cannot be quoted
  // safely refuses the whole write and keeps the earlier file.
  base::Error writeSecrets(const WPSecrets& secrets);
  // Writes a file directly in the work directory (owned by the account).
  base::Error writeFile(std::string_view name, std::string_view content, mode_t mode);
  // The work directory's descriptor, for files root places there itself
  // (openat O_EXCL|O_NOFOLLOW, then given to the account); -1 once closed.
  int workFd() const { return dirFd_; }
  // Removes a file of the work directory through its descriptor; a missing
  // one is no error.
  void removeFile(std::string_view name);
  // Gives a file of the work directory to the account (not following a link).
  base::Error giveFile(std::string_view name);
  // One command: the trimmed standard output, else timeout or wp_cli_failed.
  base::Result<std::string> run(const opreg::Ctx& ctx, const std::vector<std::string>& args);
  struct Raw {
    std::string out, err;
    base::Error error;
  };
  Raw runRaw(const opreg::Ctx& ctx, const std::vector<std::string>& args);
  // Streams: standard input from `in_fd` (-1: empty), standard output to `out`.
  base::Error runPipe(const opreg::Ctx& ctx, int in_fd, const std::function<void(std::string_view)>& out,
                      base::Duration limit, const std::vector<std::string>& args);
  struct Exec {
    std::optional<std::string_view> input;
    int input_fd = -1;
    std::function<void(std::string_view)> out_sink;
    std::string* out = nullptr;  // collected standard output
    std::string* err = nullptr;  // collected standard error
  };
  // Starts the process as the account and waits, killing it at the limit.
  base::Error exec(const opreg::Ctx& ctx, const Exec& io, base::Duration limit, const std::vector<std::string>& args);
  // Removes the work directory; idempotent.
  void close();

  const state::Account& account() const { return acc_; }
  const std::string& workDir() const { return workDir_; }
  const std::string& path() const { return path_; }
  const wpPHPChoice& php() const { return php_; }
  const std::string& socket() const { return socket_; }
  int uid() const { return uid_; }
  int gid() const { return gid_; }
  // The account's home ("/home/<user>").
  const std::string& home() const { return home_; }
  // The eight variables the child gets, and nothing else.
  std::vector<std::string> environment() const;
  // The full argument list after the PHP binary.
  std::vector<std::string> commandLine(const std::vector<std::string>& args) const;

 private:
  friend base::Result<std::unique_ptr<WPRunner>> newWPRunner(const state::Account&, const std::string&,
                                                             const std::string&, const std::string&,
                                                             const std::string&, const std::string&);
  WPRunner() = default;
  state::Account acc_;
  int uid_ = -1, gid_ = -1;
  std::string home_;
  wpPHPChoice php_;
  std::string phar_, path_, workDir_, socket_;
  bool caged_ = false;  // the node isolates accounts: WP-CLI starts in the cage
  int homeFd_ = -1, dirFd_ = -1;
  std::string workName_;
};

// A runner for the account acting on the WordPress directory `path`.
base::Result<std::unique_ptr<WPRunner>> newWPRunner(const state::Account& acc, const std::string& bin,
                                                    const std::string& dot, const std::string& xy,
                                                    const std::string& phar, const std::string& path);
// The runner for a managed site; not_found when its domain or WordPress is gone.
base::Result<std::unique_ptr<WPRunner>> wpRunnerFor(const opreg::Ctx& ctx, const WPRecord& rec);

// A managed site opened for one operation.
struct wpSite {
  WPRecord* rec = nullptr;  // the registry's own record
  state::Domain dom;
  std::unique_ptr<WPRunner> r;
  const opreg::Ctx* ctx = nullptr;
  void close() {
    if (r) r->close();
  }
  base::Result<std::string> wp(const std::vector<std::string>& args) { return r->run(*ctx, args); }
  // The site's directory (rooted as the runner sees it).
  const std::string& dir() const { return r->path(); }
  // The account's home (rooted as the runner sees it).
  std::string home() const;
  // The .htaccess accessor of a directory relative to the site's ("." for
  // the site's own), as the runner's account.
  wpHTAccess ht(std::string_view rel) const;
};
base::Result<wpSite> wpOpenSite(const opreg::Ctx& ctx, WPRecord& rec);

// The directory of a site: its document root, with its path joined.
std::string wpSiteDir(const state::Domain& dom, const WPRecord& rec);

}  // namespace kelvra::wp
