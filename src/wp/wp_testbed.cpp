// Test-bed operation: one WP-CLI command through the runner for an account
// and a WordPress directory, with the PHP binary, program file, limit and
// wp-cli.yml sections the test names, so tests in the daemon test bed see
// the real process start (identity, groups, control group, environment,
// limit) and the configuration writer. Registered only with
// KELVCTL_TESTBED_CLI set, like the other command-line test operations;
// KELVCTL_TESTBED_SHOT_DEADLINE then shortens the thumbnails' deadline.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/duration.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "state/account.hpp"
#include "wp/runner.hpp"
#include "wp/screenshot.hpp"

namespace kelvra::wp {

namespace {

// Each parameter is text, and an empty one counts as not given: without Limit the command goes
// through run(), without Secret the configuration part is skipped, and Plant has an effect just
// when Secret is set as well.
struct RunParams {
  std::string Account, PHP, Phar, Path, Limit, Secret, Plant, Args;
};
KV_RECORD(RunParams, KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Account")~"),
          KV_FIELD(PHP, R"~(json:"php" cli:"php" doc:"PHP binary")~"),
          KV_FIELD(Phar, R"~(json:"phar" cli:"phar" doc:"Program file")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"WordPress directory")~"),
          KV_FIELD(Limit, R"~(json:"limit,omitempty" cli:"limit" doc:"Time limit (default: run's own)")~"),
          KV_FIELD(Secret, R"~(json:"secret,omitempty" cli:"secret" doc:"Value written under config get / key first")~"),
          KV_FIELD(Plant, R"~(json:"plant,omitempty" cli:"plant" doc:"Before the second write, link wp-cli.yml to this file")~"),
          KV_FIELD(Args, R"~(json:"args" cli:"args" doc:"WP-CLI arguments, one a line")~"));

// A failing WP-CLI command still yields a successful answer with its message in Error and its code
// in Code, so a test can read both beside the warnings. Failures before the command, such as an
// unknown account or an unreadable limit, fail the operation itself.
struct RunResult {
  std::string Out, Error, Code, Secrets, Yml;
  std::vector<std::string> Warnings;
};
KV_RECORD(RunResult, KV_FIELD(Out, R"~(json:"out")~"), KV_FIELD(Error, R"~(json:"error")~"), KV_FIELD(Code, R"~(json:"code")~"),
          KV_FIELD(Secrets, R"~(json:"secrets")~"), KV_FIELD(Yml, R"~(json:"yml")~"),
          KV_FIELD(Warnings, R"~(json:"warnings")~"));

base::Result<RunResult> runWP(opreg::Ctx& c, const RunParams& p) {
  auto acc = state::LoadAccount(p.Account);
  if (!acc) return base::Fail(acc.error());
  auto r = newWPRunner(*acc, p.PHP, "8.2", "82", p.Phar, p.Path);
  if (!r) return base::Fail(r.error());
  std::vector<std::string> args;
  // The bound is inclusive, so an empty Args gives one empty argument and a trailing newline adds
  // one: "a\n" becomes "a" and "".
  for (size_t start = 0; start <= p.Args.size();) {
    size_t end = p.Args.find('\n', start);
    if (end == std::string::npos) end = p.Args.size();
    args.push_back(p.Args.substr(start, end - start));
    start = end + 1;
  }
  RunResult out;
  // Warn is replaced on a copy, which leaves the caller's context alone. The lambda refers to the
  // local result, so this copy must not outlive the call.
  opreg::Ctx ctx = c;
  ctx.Warn = [&](const std::string& l) { out.Warnings.push_back(l); };
  if (!p.Secret.empty()) {
    if (base::Error err = (*r)->writeSecrets({{"config get", {{"first", "kept"}}}})) return base::Fail(err);
    if (!p.Plant.empty()) {
      const std::string yml = (*r)->workDir() + "/wp-cli.yml";
      ::unlink(yml.c_str());
      // symlink() fails when the name exists, which is why the file from the first write is
      // unlinked just before.
      if (::symlink(p.Plant.c_str(), yml.c_str()) != 0) return base::Fail(base::New("symlink failed"));
    }
    // An error of the second write is kept as text instead of returned, so the command below still
    // runs and both outcomes reach the test.
    if (base::Error err = (*r)->writeSecrets({{"config get", {{"first", p.Secret}}}})) out.Secrets = err.Message();
    struct stat st;
    // lstat looks at the name itself, where stat would follow the link. The suffix thus tells
    // whether a link is still there after the second write.
    if (::lstat(((*r)->workDir() + "/wp-cli.yml").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) out.Secrets += " (link)";
  }
  if (!p.Limit.empty()) {
    auto limit = base::ParseDuration(p.Limit);
    if (!limit) return base::Fail(limit.error());
    std::string o;
    // The output is gathered piece by piece and stored before the error is looked at, so what a
    // command printed before failing or running out of time is kept. The run() branch has output
    // on success alone.
    base::Error err = (*r)->runPipe(ctx, -1, [&](std::string_view s) { o += s; }, *limit, args);
    out.Out = o;
    if (err) out.Error = err.Message();
    if (const auto* f = base::As<opreg::Failure>(err)) out.Code = f->Code;
  } else {
    auto o = (*r)->run(ctx, args);
    if (o) out.Out = *o;
    else {
      out.Error = o.error().Message();
      if (const auto* f = base::As<opreg::Failure>(o.error())) out.Code = f->Code;
    }
  }
  return out;
}

// An unset or empty KELVCTL_TESTBED_CLI leaves both the operation and the deadline untouched. A
// deadline that does not parse is passed over, and the one in force stays.
void registerWPTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  // A shorter capture deadline, for the fake browser that never finishes.
  if (const char* limit = std::getenv("KELVCTL_TESTBED_SHOT_DEADLINE"))
    if (auto d = base::ParseDuration(limit)) wpShotDeadline() = *d;
  opreg::Register<RunParams, RunResult>({.Name = "testbed.wp.run", .Summary = "Run one WP-CLI command through the runner",
                                         .Method = "POST", .Path = "/v1/testbed/wp/run", .CLI = "testbed wp-run",
                                         .Mutates = true},
                                        runWP);
}

const opreg::TestbedRegistration reg("wp", registerWPTestOps);

}  // namespace
}  // namespace kelvra::wp
