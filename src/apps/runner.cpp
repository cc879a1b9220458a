/*
 * Starts PHP tools as a hosting account and turns what they print, or how they end, into a result.
 * newAppPHPRunner looks up the account, makes the work directory through descriptors and lets
 * shimPHP fill in bin/php; every later step relies on the descriptors, ids and paths stored then.
 * A call to run or runArgv first checks the script path, and runArgv also writes its two files,
 * before both end in runAbsolute. That method builds the command from commandLine and environment,
 * waits for the tool, and passes failure output through mask. The caller therefore has to fill
 * secrets and extra before the first run.
 */
#include "apps/runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "appengine/copy.hpp"
#include "appengine/tools.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/record.hpp"
#include "files/tool.hpp"
#include "opreg/failure.hpp"
#include "ssl/store.hpp"
#include "sys/account.hpp"
#include "sys/process.hpp"
#include "sys/secret.hpp"
#include "textfmt/text.hpp"

namespace kelvra::apps {

namespace {

// O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_CLOEXEC
// keeps these directory descriptors out of the PHP processes started later.
constexpr int kRunnerDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The content of argv.json. Argv already includes the script as its first element, as PHP's own
// $argv does, and Script names the file the wrapper requires.
struct appArgvFile {
  std::vector<std::string> Argv;
  std::string Script;
};
// The JSON keys are the ones kWrapper looks up, so a key renamed here has to be renamed in the PHP
// text too.
KV_RECORD(appArgvFile, KV_FIELD(Argv, R"(json:"argv")"), KV_FIELD(Script, R"(json:"script")"));

// Requires the real script at global scope, so the script finds $argv and $argc as if PHP had
// started it directly. The $_SERVER entries are overwritten because PHP would otherwise name the
// wrapper there. The argument file is found through __DIR__, so both files must lie in the same
// directory. The message and status 70 repeat kAppArgvUnusable and kAppArgvUnusableStatus and have
// to change together with them.
constexpr std::string_view kWrapper = R"php(<?php
// Kelvra: hands an application's own command-line entry point its arguments
// through a file the account owns instead of through the process list, and
// does nothing else.
$kelvra_args = @json_decode((string) @file_get_contents(__DIR__ . '/argv.json'), true);
if (!is_array($kelvra_args) || !isset($kelvra_args['script']) || !isset($kelvra_args['argv']) || !is_array($kelvra_args['argv'])) {
    fwrite(STDERR, "kelvra: the argument file is unusable\n");
    exit(70);
}
$argv = $kelvra_args['argv'];
$argc = count($argv);
$GLOBALS['argv'] = $argv;
$GLOBALS['argc'] = $argc;
$_SERVER['argv'] = $argv;
$_SERVER['argc'] = $argc;
$_SERVER['SCRIPT_FILENAME'] = $kelvra_args['script'];
$_SERVER['SCRIPT_NAME'] = $kelvra_args['script'];
$_SERVER['PHP_SELF'] = $kelvra_args['script'];
$kelvra_script = $kelvra_args['script'];
unset($kelvra_args);
require $kelvra_script;
)php";

// Twelve characters of a random password, or process id and time in seconds when none can be had.
// A name that already exists makes mkdirat fail, so two runners never share a directory.
std::string workSuffix() {
  auto r = sys::RandPassword();
  return r ? r->substr(0, 12) : std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
}

base::Error runnerPathError(std::string_view op, const std::string& path, int e) { return base::PathError(op, path, e); }

}  // namespace

std::string_view appArgvWrapper() { return kWrapper; }

base::Result<std::unique_ptr<appPHPRunner>> newAppPHPRunner(const state::Account& acc, const wp::wpPHPChoice& php,
                                                            const std::string& dir, const std::string& socket) {
  // The ids and the cage setting are read before anything is created, so a failure here leaves
  // nothing on disk.
  auto ids = sys::userIDs(acc.Username);
  if (!ids) return base::Fail(ids.error());
  auto caged = files::toolsCaged();
  if (!caged) return base::Fail(caged.error());
  std::unique_ptr<appPHPRunner> r(new appPHPRunner());
  r->caged_ = *caged;
  r->acc_ = acc;
  r->uid_ = ids->uid;
  r->gid_ = ids->gid;
  r->home_ = "/home/" + acc.Username;
  r->php_ = php;
  r->dir_ = dir;
  r->socket_ = socket;
  // home_ stays the plain path that tools see as HOME, while the runner's own file access goes
  // through paths::At.
  const std::string home = paths::At(r->home_);
  r->homeFd_ = ::open(home.c_str(), kRunnerDirOpen);
  if (r->homeFd_ < 0) return base::Fail(runnerPathError("open", home, errno));
  r->workName_ = ".kelvra-app-" + workSuffix();
  r->workDir_ = home + "/" + r->workName_;
  if (::mkdirat(r->homeFd_, r->workName_.c_str(), 0700) != 0) {
    const int e = errno;
    // The name is cleared because the destructor still runs close: with EEXIST, for example, the
    // directory at that name is not this runner's to remove.
    r->workName_.clear();
    return base::Fail(runnerPathError("mkdir", r->workDir_, e));
  }
  // From here the directory is reached only through this descriptor.
  r->dirFd_ = ::openat(r->homeFd_, r->workName_.c_str(), kRunnerDirOpen);
  if (r->dirFd_ < 0) {
    const int e = errno;
    r->close();
    return base::Fail(base::Errorf("%s: %w", r->workDir_, base::Errno(e)));
  }
  // Owner and mode are set on the open descriptor, not by name, so they land on the directory that
  // was opened. The fchmod is needed because the umask may have narrowed the mode given to
  // mkdirat.
  if (::fchown(r->dirFd_, r->uid_, r->gid_) != 0 || ::fchmod(r->dirFd_, 0700) != 0) {
    const int e = errno;
    r->close();
    return base::Fail(base::Errorf("%s: %w", r->workDir_, base::Errno(e)));
  }
  if (base::Error err = r->shimPHP()) {
    r->close();
    return base::Fail(err);
  }
  return r;
}

appPHPRunner::~appPHPRunner() { close(); }

// Runs a second time from the destructor after an explicit close or a failed construction, so it
// has to stand being repeated on the same fields.
void appPHPRunner::close() { appengine::appCloseWorkDir(dirFd_, homeFd_, workName_); }

// Puts a link named php first on the tools' search path, so a tool that starts "php" by name gets
// the site's build. A bin that is empty or the bare "php" needs none and returns success with
// shim_ still false.
base::Error appPHPRunner::shimPHP() {
  if (php_.bin.empty() || php_.bin == "php") return {};
  const std::string bin = workDir_ + "/bin";
  if (::mkdirat(dirFd_, "bin", 0700) != 0) return runnerPathError("mkdir", bin, errno);
  appengine::AppFd binFd(::openat(dirFd_, "bin", kRunnerDirOpen));
  if (binFd.get() < 0) return runnerPathError("open", bin, errno);
  if (::symlinkat(php_.bin.c_str(), binFd.get(), "php") != 0)
    return base::Errorf("symlink %s %s: %w", php_.bin, bin + "/php", base::Errno(errno));
  if (::fchown(binFd.get(), uid_, gid_) != 0) return runnerPathError("chown", bin, errno);
  // Without AT_SYMLINK_NOFOLLOW this would change the owner of the PHP binary the link points to.
  if (::fchownat(binFd.get(), "php", uid_, gid_, AT_SYMLINK_NOFOLLOW) != 0)
    return runnerPathError("lchown", bin + "/php", errno);
  // Set last, so path() names the shim directory only once it is complete.
  shim_ = true;
  return {};
}

std::string appPHPRunner::path() const {
  if (!shim_) return std::string(kAppToolPath);
  return workDir_ + "/bin:" + std::string(kAppToolPath);
}

// The name must be a single path component, since it is resolved directly under dirFd_. A file
// already there from an earlier call is replaced, not appended to.
base::Result<std::string> appPHPRunner::writeSecretFile(std::string_view name, std::string_view content) {
  if (name.find_first_of("/\\") != std::string_view::npos)
    return base::Fail(opreg::Fail("invalid_parameter", "", base::Sprintf("%q is not a file name", name)));
  const std::string target = workDir_ + "/" + std::string(name);
  if (dirFd_ < 0) return base::Fail(base::New("the application tool work directory is closed"));
  // The account owns the directory: what stands at the name may be a hard
  // link to a file of someone else's, which truncating in place would
  // rewrite and hand over. A regular file there is removed and the file made
  // anew, so only a file this call created is written; a symbolic link or
  // anything else at the name fails, and so does a name the account takes
  // again in between (O_EXCL).
  const std::string file(name);
  struct stat st {};
  if (::fstatat(dirFd_, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return base::Fail(runnerPathError("open", target, ELOOP));
    if (!S_ISREG(st.st_mode)) return base::Fail(runnerPathError("open", target, EINVAL));
    // ENOENT is accepted: the account may have removed the entry since the fstatat, and the name
    // being free is all that is wanted.
    if (::unlinkat(dirFd_, file.c_str(), 0) != 0 && errno != ENOENT)
      return base::Fail(runnerPathError("remove", target, errno));
  } else if (errno != ENOENT) {
    return base::Fail(runnerPathError("stat", target, errno));
  }
  appengine::AppFd fd(
      ::openat(dirFd_, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::Fail(runnerPathError("open", target, errno));
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(runnerPathError("chmod", target, errno));
  // A write may take only part: of 10 bytes with 4 written, the next round starts at offset 4 with
  // 6 left. Empty content skips the loop and leaves an empty file.
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(runnerPathError("write", target, errno));
    done += static_cast<size_t>(n);
  }
  // Ownership passes on only after the content is complete; until then mode 0600 keeps the file
  // with the process that created it.
  if (::fchown(fd.get(), uid_, gid_) != 0) return base::Fail(runnerPathError("chown", target, errno));
  // Closed by hand so that a late write error is reported; release() keeps AppFd from closing the
  // descriptor again.
  if (::close(fd.release()) != 0) return base::Fail(runnerPathError("close", target, errno));
  return target;
}

base::Result<std::string> appPHPRunner::scriptPath(std::string_view script) const {
  // Any ".." is refused, even inside a name, so "a..b/ok.php" fails as "../ok.php" does. The empty
  // test comes first because front() needs a character.
  if (script.empty() || script.front() == '/' || script.find("..") != std::string_view::npos)
    return base::Fail(
        opreg::Fail("invalid_parameter", "", base::Sprintf("%q is not a path inside the installation", script)));
  return dir_ + "/" + std::string(script);
}

base::Result<std::string> appPHPRunner::run(const opreg::Ctx& ctx, base::Duration limit, std::string_view script,
                                            const std::vector<std::string>& args) {
  auto abs = scriptPath(script);
  if (!abs) return base::Fail(abs.error());
  std::string label(script);
  label += " " + textfmt::Join(args, " ");
  return runAbsolute(ctx, limit, *abs, label, args);
}

// With {"status"} for args.php the file holds argv [dir/args.php, "status"], so the tool sees argc
// 2. The file names are fixed and each call replaces both files, so calls on one runner must not
// overlap. PHP itself is started with the wrapper alone.
base::Result<std::string> appPHPRunner::runArgv(const opreg::Ctx& ctx, base::Duration limit, std::string_view script,
                                                const std::vector<std::string>& args) {
  auto abs = scriptPath(script);
  if (!abs) return base::Fail(abs.error());
  appArgvFile file{.Argv = {*abs}, .Script = *abs};
  file.Argv.insert(file.Argv.end(), args.begin(), args.end());
  if (auto w = writeSecretFile("argv.json", base::ToJSON(file)); !w) return base::Fail(w.error());
  auto wrapper = writeSecretFile("kelvra-run.php", kWrapper);
  if (!wrapper) return base::Fail(wrapper.error());
  std::string label(script);
  label += " " + textfmt::Join(appRedact(args), " ");
  return runAbsolute(ctx, limit, *wrapper, label, {});
}

std::vector<std::string> appPHPRunner::environment() const {
  std::vector<std::string> env = {"HOME=" + home_, "USER=" + acc_.Username, "PATH=" + path(), "LANG=C.UTF-8",
                                  "TMPDIR=" + workDir_};
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);  // the map keeps byte order
  return env;
}

// The settings stand before the script because PHP passes everything after it to the script.
// mysqli and pdo_mysql each read their own socket setting, hence the socket twice.
std::vector<std::string> appPHPRunner::commandLine(const std::string& script,
                                                   const std::vector<std::string>& args) const {
  std::vector<std::string> out = {"-d", "memory_limit=512M", "-d", "detect_unicode=0",
                                  "-d", "mysqli.default_socket=" + socket_, "-d",
                                  "pdo_mysql.default_socket=" + socket_, script};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::string appPHPRunner::mask(std::string text) const {
  for (const std::string& s : secrets) {
    // An empty string matches everywhere, and each replacement would lengthen the text by the
    // mark, so the loop would never end.
    if (s.empty()) continue;
    // The search resumes behind the inserted mark: a match at 14 continues at 17, since the mark
    // is three bytes in UTF-8.
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + std::string_view("\u2026").size()))
      text.replace(at, s.size(), "\u2026");
  }
  return text;
}

base::Result<std::string> appPHPRunner::runAbsolute(const opreg::Ctx&, base::Duration limit, const std::string& script,
                                                    std::string_view label, const std::vector<std::string>& args,
                                                    std::string* out) {
  // Only the limit stops a tool: a cancelled operation lets it finish.
  sys::Command cmd{.program = php_.bin, .args = commandLine(script, args), .env = environment()};
  cmd.out = sys::Stream::Capture;
  cmd.err = sys::Stream::Capture;
  cmd.new_group = true;
  cmd.uid = uid_;
  cmd.gid = gid_;
  cmd.supplementary_gid = gid_;
  cmd.dir = dir_;
  const std::string user = acc_.Username;
  cmd.started = [user](pid_t pid) { sys::placeInAccountSlice(pid, user); };
  // A steady-clock deadline, so setting the system time neither shortens nor extends the limit.
  cmd.deadline = std::chrono::steady_clock::now() + limit.Chrono();
  sys::Completed done = files::runAccountTool(acc_.Username, caged_, cmd);
  const std::string shown(base::ascii::TrimSpace(label));
  // Tested before err and timed_out, so the failure names the output bound and not the way the
  // tool ended.
  if (done.overflowed)
    return base::Fail(opreg::Fail("app_tool_failed", "", sys::boundError(done, shown, cmd).Message()));
  // Output of a successful run goes back unmasked; the caller gets exactly what the tool printed.
  if (!done.err && !done.timed_out) return std::move(done.out);
  std::string masked = mask(std::move(done.out));
  // Filled before the kinds of failure part, so a timeout leaves its partial output too. Only the
  // message is trimmed, not this copy.
  if (out) *out = masked;
  if (done.timed_out)
    return base::Fail(opreg::Fail("timeout", "", base::Sprintf("%s did not finish within %s", shown, limit.String())));
  if (const auto* exit = base::As<sys::ExitError>(done.err)) {
    std::string_view text = base::ascii::TrimSpace(done.errout);
    // Standard error is preferred and standard output stands in when it is blank: a tool writing
    // to both shows only its error text.
    std::string detail = text.empty() ? std::string(base::ascii::TrimSpace(masked)) : mask(std::string(text));
    return base::Fail(opreg::Fail("app_tool_failed", "",
                                  base::Sprintf("%s exited %d%s", shown, exit->ExitCode(), appengine::appTail(detail))));
  }
  return base::Fail(done.err);
}

// {"install", "standard", "--title=Example", "--yes"} becomes install … --title=… --yes. The first
// plain argument is kept as the verb, even when options come before it.
std::vector<std::string> appRedact(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool verb = false;
  for (const std::string& a : args) {
    if (a.starts_with("-")) {
      // Cut at the first "=", so "--db=a=b" shows as "--db=…". An option without "=" is kept
      // whole.
      const size_t eq = a.find('=');
      out.push_back(eq == std::string::npos ? a : a.substr(0, eq + 1) + "\u2026");
    } else if (!verb) {
      verb = true;
      out.push_back(a);
    } else {
      out.push_back("\u2026");
    }
  }
  return out;
}

void appFillEnvironment(AppCard& card, const appInstance* inst) {
  if (!inst || inst->dom.Name.empty()) return;
  card.PHP = inst->dom.PHP;
  card.SSL = inst->dom.SSL;
  if (!card.SSL) return;
  auto expiry = ssl::certExpiry(inst->dom.Name);
  if (!expiry) return;
  // Whole hours, then whole days, both cut toward zero: 47 hours left gives 1, a certificate
  // expired 5 hours ago gives 0 and one expired 30 hours ago gives -1.
  card.SSLDays = static_cast<int64_t>(expiry->Sub(base::Time::Now()).ns / (3600 * base::Duration::Second)) / 24;
}

}  // namespace kelvra::apps
