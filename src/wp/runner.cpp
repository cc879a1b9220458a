/*
 * Runs WP-CLI inside WordPress sites as the account that owns them. Opening a site looks up its
 * domain and account, checks that WordPress is still there, picks a PHP, makes sure the program
 * file matches its pin, and then sets up a runner with a work directory in the account's home.
 * Commands on that runner, collected or streamed, meet in exec, which builds the process from the
 * runner's fields and turns timeouts and oversized output into failures. Runners share one
 * mutex-guarded digest cache; their descriptors and directories are their own.
 */
#include "wp/runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>

#include "appengine/catalog.hpp"
#include "appengine/copy.hpp"
#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "files/tool.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "state/php.hpp"
#include "sys/account.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/secret.hpp"
#include "textfmt/text.hpp"
#include "wp/site.hpp"

namespace kelvra::wp {

namespace {

// Ten minutes for each command started through run or runRaw; callers of runPipe and exec pass
// their own limit.
constexpr base::Duration kRunLimit(600 * base::Duration::Second);

// Twelve characters of a random password. If none can be generated, process ID and time stand in,
// which is why the names built from it are still created with calls that fail on an existing name
// where it matters (mkdirat, O_EXCL).
std::string randomSuffix() {
  auto r = sys::RandPassword();
  return r ? r->substr(0, 12) : std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
}

// Verified digests by path, size and modification time.
struct PharKey {
  std::string path;
  off_t size;
  int64_t mtime_ns;
  // Supplies the ordering std::map needs: path first, then size, then modification time, so a
  // rewritten file gets a different key from the old one.
  auto operator<=>(const PharKey&) const = default;
};
// Guards every access to pharCache(). It is not held while a file is being hashed, so two threads
// may hash the same file at once and store the same result.
std::mutex pharMu;
std::map<PharKey, WPPharCheck>& pharCache() {
  static std::map<PharKey, WPPharCheck> cache;
  return cache;
}

// Each digest that is set must match, and a pin with none set matches nothing. The pin is lowered
// because configuration may hold upper-case hex; the computed digests are expected in lower case
// already.
bool matches(const WPCLIPin& pin, const std::string& sha512, const std::string& sha256) {
  if (pin.sha512.empty() && pin.sha256.empty()) return false;
  if (!pin.sha512.empty() && base::ascii::ToLower(pin.sha512) != sha512) return false;
  if (!pin.sha256.empty() && base::ascii::ToLower(pin.sha256) != sha256) return false;
  return true;
}

// writeSecrets puts values in double quotes without escaping: a quote would end the value, a
// backslash would start an escape, and a line break would let a value spill into the next line of
// the file.
bool refusedInValue(std::string_view v) { return v.find_first_of("\"'\\\n\r\t") != std::string_view::npos; }

// The message carries the arguments as given, so whatever is passed as an argument can show up in
// an error. Credentials belong in writeSecrets instead.
base::Error wpFailure(const std::vector<std::string>& args, std::string_view detail) {
  return opreg::Fail("wp_cli_failed", "",
                     base::Sprintf("wp %s: %s", textfmt::Join(args, " "), textfmt::firstLines(detail, 3)));
}

// Called after a command has succeeded: its standard error becomes a warning rather than being
// lost, and blank output stays silent.
void warnStderr(const opreg::Ctx& ctx, const std::vector<std::string>& args, std::string_view err) {
  if (base::ascii::TrimSpace(err).empty()) return;
  ctx.Warnf("warning: wp %s: %s", textfmt::Join(args, " "),
            textfmt::shortErr(base::New(std::string(base::ascii::TrimSpace(err)))));
}

// "84" gives 84; "", "8.4" and anything longer than six digits give 0. The length bound keeps
// std::stoi from overflowing, and 0 falls under the 74 floor in wpPHP, so an unusable name is
// passed over like a series that is too old.
int seriesNumber(std::string_view xy) {
  if (xy.empty() || !std::all_of(xy.begin(), xy.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  return xy.size() > 6 ? 0 : std::stoi(std::string(xy));
}

// The series' command-line PHP under the paths root, "" when it has none.
std::string cliBinary(std::string_view xy) {
  const std::string cli = state::PHPCLIFor(xy);
  return cli.empty() ? cli : paths::At(cli);
}

// "84" becomes "8.4" and "810" becomes "8.10"; a name shorter than two characters is returned as
// it is.
std::string dotted(std::string_view xy) {
  if (xy.size() < 2) return std::string(xy);
  return std::string(xy.substr(0, 1)) + "." + std::string(xy.substr(1));
}

}  // namespace

// Starts from the built-in values and lays node.yaml over them; when the node file cannot be
// loaded, the built-in pin stands.
WPCLIPin wpCLIPin() {
  WPCLIPin pin{std::string(kWPCLIURL), "", std::string(kWPCLISHA256)};
  if (auto node = state::LoadNode()) {
    const auto& w = node->WordPress;
    if (!w.WPCLIURL.empty()) pin.url = w.WPCLIURL;
    pin.sha512 = w.WPCLISHA512;
    // An empty setting leaves the built-in SHA-256 in force. A node that points the URL at another
    // build must therefore set this digest too: a matching SHA-512 alone is not enough, since
    // matches() wants both.
    if (!w.WPCLISHA256.empty()) pin.sha256 = w.WPCLISHA256;
  }
  return pin;
}

WPPharCheck wpPharVerified(const std::string& path) {
  WPPharCheck out;
  struct stat st;
  // Missing, unreadable and non-regular files all return ok = false with empty digests.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  const PharKey key{path, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  const WPCLIPin pin = wpCLIPin();
  {
    std::lock_guard lock(pharMu);
    auto it = pharCache().find(key);
    if (it != pharCache().end()) {
      out = it->second;
      // The digests come from the cache but are compared with the current pin again, so a changed
      // node.yaml takes effect without hashing the file anew.
      out.ok = matches(pin, out.sha512, out.sha256);
      return out;
    }
  }
  auto sums = appengine::appFileDigests(path, {"sha512", "sha256"});
  if (!sums) return out;
  out.sha512 = (*sums)[0];
  out.sha256 = (*sums)[1];
  out.ok = matches(pin, out.sha512, out.sha256);
  // Only a match is remembered. A file that fails is hashed again on the next call.
  if (out.ok) {
    std::lock_guard lock(pharMu);
    pharCache()[key] = out;
  }
  return out;
}

base::Result<std::string> ensureWPCLI(const opreg::Ctx& ctx) {
  const std::string phar = paths::At(std::string(kWPCLIPhar));
  if (wpPharVerified(phar).ok) return phar;
  const std::string dir = base::DirOf(phar);
  if (base::Error err = base::MkdirAll(dir, 0755)) return base::Fail(err);
  // Each download has a name of its own, so two first installs at once do
  // not write into one file.
  const std::string tmp = phar + ".download." + randomSuffix();
  // Declared before the download starts, so each return below removes a partial or refused file.
  // After the rename the temporary name no longer exists and nothing is left to remove.
  const base::RemovedAtEnd cleanup(tmp);
  const WPCLIPin pin = wpCLIPin();
  ctx.Logf("fetching WP-CLI %s", kWPCLIVersion);
  // -f makes an HTTP error fail the command instead of saving the error page, -L follows
  // redirects, and the transfer may take 180 seconds at most.
  if (base::Error err = sys::RunQ("curl", {"-fsSL", "--max-time", "180", "-o", tmp, pin.url}))
    return base::Fail(opreg::Fail("download_failed", "",
                                  base::Sprintf("WP-CLI %s could not be downloaded from %s: %v", kWPCLIVersion,
                                                pin.url, err)));
  auto sums = appengine::appFileDigests(tmp, {"sha512", "sha256"});
  if (!sums) return base::Fail(sums.error());
  // The check is made on the temporary file, before it gets the final name, so a refused download
  // never replaces the installed one.
  if (!matches(pin, (*sums)[0], (*sums)[1])) {
    const bool by512 = !pin.sha512.empty() || pin.sha256.empty();
    return base::Fail(opreg::Fail(
        "checksum_mismatch", "",
        base::Sprintf("the downloaded WP-CLI does not match its pinned checksum (got %s, expected %s); nothing was "
                      "installed",
                      by512 ? (*sums)[0] : (*sums)[1], by512 ? pin.sha512 : pin.sha256)));
  }
  // The phar is read by PHP running as the site's account, so it must be readable beyond its owner
  // whatever the umask was during the download.
  if (::chmod(tmp.c_str(), 0755) != 0) return base::Fail(base::PathError("chmod", tmp, errno));
  // Both names are in one directory, so the rename swaps the file in one step and a WP-CLI
  // starting at that moment finds either the old file or the new one.
  if (::rename(tmp.c_str(), phar.c_str()) != 0) return base::Fail(base::Errorf("rename %s %s: %w", tmp, phar, base::Errno(errno)));
  return phar;
}

// Tries the site's own series, then the other installed ones from newest to oldest, then the
// system PHP. With a site on 73 and 73, 82 and 84 installed, the own series is under 74, the order
// is 84, 82, 73, and 84 runs if it has a binary. Any choice but the site's own comes with a
// warning.
base::Result<WPPHP> wpPHP(const state::Domain& dom) {
  const auto installed = state::PHPRegistryFor("fpm");
  if (installed.empty())
    return base::Fail(opreg::Fail("php_not_installed", "", "this node has no PHP installed (kelvctl php add 84)"));
  const std::string own = dom.PHP;
  const int ownNum = seriesNumber(own);
  if (auto it = installed.find(own); it != installed.end() && ownNum >= 74)
    if (std::string bin = cliBinary(own); !bin.empty()) return WPPHP{{bin, it->second.Dot, own}, ""};
  std::vector<std::pair<int, std::string>> order;
  for (const auto& [xy, v] : installed) order.emplace_back(seriesNumber(xy), xy);
  // Sorted by number, not by text, so 810 comes before 84.
  std::sort(order.begin(), order.end(), std::greater<>());
  for (const auto& [num, xy] : order) {
    std::string bin = num < 74 ? std::string() : cliBinary(xy);
    if (bin.empty()) continue;
    WPPHP out{{bin, dotted(xy), xy}, ""};
    if (ownNum < 74)
      out.warning = base::Sprintf(
          "the site runs PHP %s, which is older than WP-CLI supports; WordPress was installed with PHP %s — move the "
          "site to %s before using it",
          dotted(own), out.php.dot, out.php.dot);
    else
      out.warning = base::Sprintf("the site's PHP %s has no command-line binary on this node; WP-CLI ran with PHP %s",
                                  dotted(own), out.php.dot);
    return out;
  }
  // Reached when no installed series is both 74 or newer and equipped with a command-line binary;
  // the system PHP's version is not checked here.
  if (sys::LookPath("php"))
    return WPPHP{{"php", "system", ""},
                 "WordPress was installed with the node's system PHP because no Kelvra PHP build new enough for WP-CLI "
                 "is present"};
  return base::Fail(opreg::Fail("php_not_installed", "",
                                base::Sprintf("no PHP %s or newer is installed on this node (kelvctl php add 84)", "7.4")));
}

// ---- the runner ---------------------------------------------------------------------

base::Result<std::unique_ptr<WPRunner>> newWPRunner(const state::Account& acc, const std::string& bin,
                                                    const std::string& dot, const std::string& xy,
                                                    const std::string& phar, const std::string& path) {
  // The lookups that can fail without leaving anything behind come first, before the runner exists
  // and before the home is touched.
  auto ids = sys::userIDs(acc.Username);
  if (!ids) return base::Fail(ids.error());
  auto caged = files::toolsCaged();
  if (!caged) return base::Fail(caged.error());
  std::unique_ptr<WPRunner> r(new WPRunner());
  r->caged_ = *caged;
  r->acc_ = acc;
  r->uid_ = ids->uid;
  r->gid_ = ids->gid;
  // Kept without the paths root because the child sees it as HOME. workDir_ below is built from
  // the rooted home instead.
  r->home_ = "/home/" + acc.Username;
  r->php_ = {bin, dot, xy};
  r->phar_ = phar;
  r->path_ = path;
  const std::string home = paths::At(r->home_);
  // O_NOFOLLOW refuses a home whose last component is a link; later steps work from this
  // descriptor, so renaming the home does not redirect them.
  r->homeFd_ = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (r->homeFd_ < 0) return base::Fail(base::PathError("open", home, errno));
  r->workName_ = ".kelvra-wp-" + randomSuffix();
  r->workDir_ = home + "/" + r->workName_;
  if (::mkdirat(r->homeFd_, r->workName_.c_str(), 0700) != 0) {
    int e = errno;
    // The destructor still runs close(). With the name cleared it is not handed a directory this
    // runner failed to create and which may belong to someone else.
    r->workName_.clear();
    return base::Fail(base::PathError("mkdir", r->workDir_, e));
  }
  // From here the directory is reached only through this descriptor.
  r->dirFd_ = ::openat(r->homeFd_, r->workName_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The account can write to its home, so it could replace the new directory between mkdirat and
  // openat. O_DIRECTORY and O_NOFOLLOW make the open fail if a link is there now.
  if (r->dirFd_ < 0) {
    int e = errno;
    r->close();
    return base::Fail(base::Errorf("%s: %w", r->workDir_, e == ELOOP ? base::New(
                                                               "is a symbolic link; refusing to follow it out of the "
                                                               "home directory")
                                                                            : base::Errno(e)));
  }
  // The directory was made by root. Through the descriptor it goes to the account, and the mode is
  // set exactly, whatever the umask took away.
  if (::fchown(r->dirFd_, r->uid_, r->gid_) != 0 || ::fchmod(r->dirFd_, 0700) != 0) {
    int e = errno;
    r->close();
    return base::Fail(base::Errorf("%s: %w", r->workDir_, base::Errno(e)));
  }
  r->socket_ = wpDBSocket();
  // Must come after uid_, gid_ and dirFd_ are set, which writeFile relies on. It gives
  // WP_CLI_CONFIG_PATH a file to point at before the first command.
  if (base::Error err = r->writeSecrets({})) {
    r->close();
    return base::Fail(err);
  }
  return r;
}

WPRunner::~WPRunner() { close(); }

// May run more than once: failed setup calls it and the destructor calls it again. A negative
// dirFd_ is how the other file methods recognise a closed runner.
void WPRunner::close() { appengine::appCloseWorkDir(dirFd_, homeFd_, workName_); }

void WPRunner::removeFile(std::string_view name) {
  if (dirFd_ >= 0) (void)::unlinkat(dirFd_, std::string(name).c_str(), 0);
}

base::Error WPRunner::giveFile(std::string_view name) {
  if (dirFd_ < 0) return base::New("the WP-CLI work directory is closed");
  const std::string n(name);
  int rc;
  // AT_SYMLINK_NOFOLLOW changes the owner of a link itself, so a link placed by the account cannot
  // pass the ownership of its target to it.
  while ((rc = ::fchownat(dirFd_, n.c_str(), uid_, gid_, AT_SYMLINK_NOFOLLOW)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return base::PathError("chown", workDir_ + "/" + n, errno);
  return {};
}

// Builds the file under a hidden temporary name and renames it over the target, so a reader sees
// the old content or all of the new. The name must be a plain file name, since the temporary is
// formed as "." + name + "." + suffix.
base::Error WPRunner::writeFile(std::string_view name, std::string_view content, mode_t mode) {
  if (dirFd_ < 0) return base::New("the WP-CLI work directory is closed");
  const std::string target(name);
  const std::string tmp = "." + target + "." + randomSuffix();
  int fd = ::openat(dirFd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return base::PathError("open", workDir_ + "/" + tmp, errno);
  // Takes the error number by value because close and unlinkat may overwrite errno before the
  // message is built.
  auto fail = [&](std::string_view op, int e) {
    ::close(fd);
    ::unlinkat(dirFd_, tmp.c_str(), 0);
    return base::PathError(std::string(op), workDir_ + "/" + target, e);
  };
  // A write may take less than it was offered: if 60 of 100 bytes go through, the next round
  // starts at 60 with 40 left. Empty content skips the loop and leaves an empty file.
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<size_t>(n);
  }
  int rc;
  while ((rc = ::fchown(fd, uid_, gid_)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return fail("chown", errno);
  // openat applied the umask to the mode; this sets it exactly.
  if (::fchmod(fd, mode & 0777) != 0) return fail("chmod", errno);
  // Not routed through fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlinkat(dirFd_, tmp.c_str(), 0);
    return base::PathError("close", workDir_ + "/" + target, e);
  }
  if (::renameat(dirFd_, tmp.c_str(), dirFd_, target.c_str()) != 0) {
    int e = errno;
    ::unlinkat(dirFd_, tmp.c_str(), 0);
    return base::Errorf("rename %s %s: %w", workDir_ + "/" + tmp, workDir_ + "/" + target, base::Errno(e));
  }
  return {};
}

// Replaces the whole file rather than merging, so writeSecrets({}) drops credentials written
// earlier. The text is finished before writeFile is called, which is why one refused character
// leaves the previous file untouched.
base::Error WPRunner::writeSecrets(const WPSecrets& secrets) {
  std::string text = "apache_modules:\n  - mod_rewrite\n";
  for (const auto& [command, keys] : secrets) {  // both maps keep byte order
    text += command + ":\n";
    for (const auto& [key, value] : keys) {
      if (refusedInValue(value) || refusedInValue(key) || refusedInValue(command))
        return base::New("a generated credential contains characters this config writer refuses");
      text += "  " + key + ": \"" + value + "\"\n";
    }
  }
  return writeFile("wp-cli.yml", text, 0600);
}

std::vector<std::string> WPRunner::environment() const {
  return {"HOME=" + home_,
          "USER=" + acc_.Username,
          "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
          "LANG=C.UTF-8",
          "WP_CLI_CONFIG_PATH=" + workDir_ + "/wp-cli.yml",
          "WP_CLI_CACHE_DIR=" + workDir_ + "/cache",
          "WP_CLI_PACKAGES_DIR=" + workDir_ + "/packages",
          "WP_CLI_DISABLE_AUTO_CHECK_UPDATE=1"};
}

// The -d settings have to stand before the phar: PHP takes options up to the script name and
// passes everything after it to WP-CLI. The socket settings apply when a site's database host
// gives no socket of its own.
std::vector<std::string> WPRunner::commandLine(const std::vector<std::string>& args) const {
  std::vector<std::string> out = {"-d", "memory_limit=512M", "-d", "detect_unicode=0",
                                  "-d", "mysqli.default_socket=" + socket_, "-d",
                                  "pdo_mysql.default_socket=" + socket_, phar_, "--path=" + path_, "--no-color"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

base::Error WPRunner::exec(const opreg::Ctx& ctx, const Exec& io, base::Duration limit,
                           const std::vector<std::string>& args) {
  // The limit is the runner's own: a cancelled operation does not stop it.
  sys::Command cmd{.program = php_.bin, .args = commandLine(args), .env = environment()};
  cmd.input = io.input;
  cmd.input_fd = io.input_fd;
  // With neither a string nor a sink to receive it, standard output is discarded.
  cmd.out = (io.out || io.out_sink) ? sys::Stream::Capture : sys::Stream::Null;
  cmd.err = io.err ? sys::Stream::Capture : sys::Stream::Null;
  cmd.out_sink = io.out_sink;
  cmd.new_group = true;
  cmd.uid = uid_;
  cmd.gid = gid_;
  cmd.supplementary_gid = gid_;
  cmd.dir = workDir_;
  const std::string user = acc_.Username;
  // Capturing ctx by reference works because the call below waits for the process. A failed
  // placement is logged and the command goes on.
  cmd.started = [&ctx, user](pid_t pid) {
    if (base::Error err = sys::placeInAccountSlice(pid, user))
      ctx.Logf("WP-CLI runs outside %s's control group: %v", user, err);
  };
  cmd.deadline = std::chrono::steady_clock::now() + limit.Chrono();
  sys::Completed done = files::runAccountTool(acc_.Username, caged_, cmd);
  // Handed over before the result is judged, so a failed command still gives its caller the text
  // that explains it.
  if (io.out) *io.out = std::move(done.out);
  if (io.err) *io.err = std::move(done.errout);
  // Overflow and timeout return an opreg::Failure; other errors are returned plain, and run and
  // runPipe add the command and its output to those.
  if (done.overflowed)
    return opreg::Fail("wp_cli_failed", "",
                       sys::boundError(done, "wp " + textfmt::Join(args, " "), cmd).Message());
  if (done.timed_out)
    return opreg::Fail("timeout", "",
                       base::Sprintf("wp %s did not finish within %s", textfmt::Join(args, " "), limit.String()));
  return done.err;
}

WPRunner::Raw WPRunner::runRaw(const opreg::Ctx& ctx, const std::vector<std::string>& args) {
  Raw raw;
  raw.error = exec(ctx, {.out = &raw.out, .err = &raw.err}, kRunLimit, args);
  return raw;
}

base::Result<std::string> WPRunner::run(const opreg::Ctx& ctx, const std::vector<std::string>& args) {
  Raw raw = runRaw(ctx, args);
  if (raw.error) {
    // Already a finished failure from exec; wrapping it would turn a timeout into wp_cli_failed.
    if (base::As<opreg::Failure>(raw.error)) return base::Fail(raw.error);
    std::string_view detail = base::ascii::TrimSpace(raw.err);
    if (detail.empty()) detail = base::ascii::TrimSpace(raw.out);
    // Held in a named string because detail is only a view and would otherwise refer to a
    // temporary. Standard error is preferred as the explanation, then standard output, then this
    // message.
    const std::string text = raw.error.Message();
    if (detail.empty()) detail = text;
    return base::Fail(wpFailure(args, detail));
  }
  warnStderr(ctx, args, raw.err);
  return std::string(base::ascii::TrimSpace(raw.out));
}

// Standard output goes to the sink, so it cannot serve as error detail as it does in run, and the
// sink may have received part of it before an error is returned.
base::Error WPRunner::runPipe(const opreg::Ctx& ctx, int in_fd, const std::function<void(std::string_view)>& out,
                              base::Duration limit, const std::vector<std::string>& args) {
  std::string err;
  base::Error e = exec(ctx, {.input_fd = in_fd, .out_sink = out, .err = &err}, limit, args);
  if (e) {
    if (base::As<opreg::Failure>(e)) return e;
    std::string_view detail = base::ascii::TrimSpace(err);
    const std::string text = e.Message();
    if (detail.empty()) detail = text;
    return wpFailure(args, detail);
  }
  warnStderr(ctx, args, err);
  return {};
}

// ---- managed sites -------------------------------------------------------------------

std::string wpSiteDir(const state::Domain& dom, const WPRecord& rec) {
  // A record with Path "blog" gives the document root plus "/blog", an empty Path the document
  // root itself. The result carries no paths root; wpRunnerFor adds it for the runner.
  std::string dir = dom.Docroot();
  if (!rec.Path.empty()) dir += "/" + rec.Path;
  return dir;
}

namespace {

base::Result<state::Domain> siteDomain(const WPRecord& rec) {
  auto dom = state::LoadDomain(rec.Domain);
  if (!dom)
    return base::Fail(
        opreg::Fail("not_found", "site", base::Sprintf("%s: the domain is not on this node any more", rec.ID)));
  return dom;
}

}  // namespace

base::Result<std::unique_ptr<WPRunner>> wpRunnerFor(const opreg::Ctx& ctx, const WPRecord& rec) {
  auto dom = siteDomain(rec);
  if (!dom) return base::Fail(dom.error());
  auto acc = state::LoadAccount(dom->Account);
  if (!acc) return base::Fail(acc.error());
  const std::string dir = wpSiteDir(*dom, rec);
  // Checked ahead of ensureWPCLI so that a vanished site does not set off a download.
  if (!wpVersionAt(dir).second)
    return base::Fail(opreg::Fail(
        "not_found", "site",
        base::Sprintf("%s: there is no WordPress at %s any more (`kelvctl wp scan --prune` clears entries like this)",
                      rec.ID, dir)));
  auto php = wpPHP(*dom);
  if (!php) return base::Fail(php.error());
  auto phar = ensureWPCLI(ctx);
  if (!phar) return base::Fail(phar.error());
  return newWPRunner(*acc, php->php.bin, php->php.dot, php->php.xy, *phar, paths::At(dir));
}

std::string wpSite::home() const { return paths::At(r->home()); }

wpHTAccess wpSite::ht(std::string_view rel) const {
  // "." gives the site's own directory, and "wp-content" gives that directory with "/wp-content"
  // added.
  const std::string sub = base::CleanPath(rel);
  return wpHTAccess{.dir = sub == "." ? r->path() : base::CleanPath(r->path() + "/" + sub),
                    .home = home(),
                    .uid = r->uid(),
                    .gid = r->gid()};
}

base::Result<wpSite> wpOpenSite(const opreg::Ctx& ctx, WPRecord& rec) {
  auto dom = siteDomain(rec);
  if (!dom) return base::Fail(dom.error());
  auto r = wpRunnerFor(ctx, rec);
  if (!r) return base::Fail(r.error());
  // The result keeps pointers to rec and ctx, so both must outlive it, while the domain and the
  // runner move into it.
  return wpSite{&rec, std::move(*dom), std::move(*r), &ctx};
}

}  // namespace kelvra::wp
