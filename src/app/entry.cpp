#include "app/entry.hpp"

#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "app/cmd_agent.hpp"
#include "app/cmd_ca.hpp"
#include "app/cmd_join.hpp"
#include "app/output.hpp"
#include "app/registration.hpp"
#include "account/ftp_slices.hpp"
#include "account/slicehook.hpp"
#include "api/failures.hpp"
#include "app/usage.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "db/export.hpp"
#include "cli/dispatch.hpp"
#include "files/tool.hpp"
#include "files/worker.hpp"
#include "git/worker.hpp"
#include "mail/mail_slices.hpp"
#include "mail/send_door.hpp"
#include "mailsec/receive.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "opreg/missing.hpp"
#include "opreg/registry.hpp"
#include "opreg/version.hpp"
#include "sys/render.hpp"
#include "update/fleet.hpp"
#include "userbackup/worker.hpp"
#include "usersock/client.hpp"
#include "usersock/server.hpp"
#include "usersock/shell.hpp"

namespace kelvra::app {

namespace {

// What a dispatcher reports: whether it took the command, its exit status and
// its error.
struct Dispatched {
  bool handled = false;
  int status = 0;
  base::Error err;
};

// Entry points of the subsystems that own these paths. Each stays null until
// its subsystem lands; a null dispatcher takes nothing.
using LoginShellFn = base::Error (*)(const Args& all_args);
using TemplateDirFn = void (*)(const std::string& dir);
using AccountAPIFn = Dispatched (*)(const Args& args, const opreg::WriteFn& out, const opreg::WriteFn& lines);
using ReportReceiveFn = Dispatched (*)(const Args& args, int stdin_fd);

// Non-root callers of operations open to account users go through the
// account socket.
Dispatched dispatchAccountAPI(const Args& args, const opreg::WriteFn& out, const opreg::WriteFn& lines) {
  usersock::AccountDispatch d = usersock::dispatchAccountAPI(out, args, lines);
  return {d.handled, d.status, d.err};
}

constexpr LoginShellFn kRunLoginShell = usersock::RunLoginShell;
constexpr TemplateDirFn kSetTemplateOverrideDir = [](const std::string& dir) { sys::SetTemplatesDir(dir); };
constexpr AccountAPIFn kDispatchAccountAPI = dispatchAccountAPI;
// Report mails from the mail server's report transport.
Dispatched dispatchReportReceive(const Args& args, int stdin_fd) {
  mailsec::ReceiveDispatch d = mailsec::DispatchReportReceive(args, stdin_fd);
  return {d.handled, d.status, nullptr};
}
constexpr ReportReceiveFn kDispatchReportReceive = dispatchReportReceive;
// The operation command line.
Dispatched dispatchCLI(const Args& args, const opreg::WriteFn& out, const opreg::WriteFn& lines) {
  cli::Dispatched d = cli::DispatchCLI(out, args, lines);
  return {d.handled, d.status, d.err};
}

void err(std::string_view text) { errOut(text); }

int failWith(const base::Error& e) {
  err(base::Sprintf("kelvctl: %v\n", e));
  return 1;
}

base::Error help(const Args&) {
  out(Usage());
  return {};
}

base::Error version(const Args&) {
  out(base::Sprintf("kelvctl %s\n", opreg::Version()));
  return {};
}

base::Error filesWorker(const Args&) { return files::RunFilesWorker(0, 1, 2); }

base::Error gitWorker(const Args&) { return git::RunGitWorker(0, 1, 2); }

base::Error toolWorker(const Args&) { return files::RunToolWorker(0, 1, 2); }

base::Error userBackupWorker(const Args&) { return userbackup::RunUserBackupWorker(); }

base::Error pamSlice(const Args&) { return account::RunPAMSlice(); }

base::Error ftpSlices(const Args&) { return account::RunFTPSliceMover(); }

base::Error dumpFilter(const Args& rest) { return db::RunDumpFilter(rest); }

base::Error sendmailDoor(const Args&) { return mail::RunSendDoor(); }

base::Error mailSlices(const Args&) { return account::RunSliceMover(mail::kMailSessions); }

constexpr BuiltinWord kBuiltins[] = {
    {"help", help},       {"-h", help},       {"--help", help},
    {"version", version}, {"-v", version},    {"--version", version},
    {"ca", cmdCA},        {"agent", cmdAgent},  {"user", usersock::cmdUser},
    {"join", cmdJoin},
    {"files-worker", filesWorker}, {"git-worker", gitWorker}, {"tool-worker", toolWorker},
    {"userbackup-worker", userBackupWorker}, {"pam-slice", pamSlice},
    {"ftp-slices", ftpSlices}, {"sendmail-door", sendmailDoor},
    {"mail-slices", mailSlices}, {db::kDumpFilterWord, dumpFilter},
    {"fleet-update", update::RunFleetUpdate},
};

bool wantsJSON(const Args& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--json" || a == "-json"; });
}

// An error of the operation command line: under --json a Failure, and a
// missing parameter as the API names it (parameter_required), prints as
// {"error": <failure>} on one line, anything else as text.
int cliError(const Args& args, const base::Error& e) {
  if (wantsJSON(args)) {
    if (const auto* f = base::As<opreg::Failure>(e)) {
      err("{\"error\":" + base::ToJSON(*f) + "}\n");
      return 1;
    }
    if (base::As<opreg::MissingError>(e)) {
      err("{\"error\":" + base::ToJSON(api::StatusFor(e).second) + "}\n");
      return 1;
    }
  }
  return failWith(e);
}

// The exit of an operation the command line ran: its error, else the write of
// its result that failed, else its status. A text result whose reader went
// away (a closed pipe) ends quietly, as text tools do; under --json the
// reader is a program that must not take a cut result for a whole one.
int finish(const Args& args, Dispatched d, const opreg::CheckedWriter& result) {
  if (!d.err && result.Failed()) {
    if (base::ErrnoOf(result.Failed()) == EPIPE && !wantsJSON(args)) return d.status;
    d.err = result.Failed();
  }
  return d.err ? cliError(args, d.err) : d.status;
}

}  // namespace

bool IsShellInvocation(std::string_view argv0) {
  size_t slash = argv0.rfind('/');
  std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (base.starts_with('-')) base.remove_prefix(1);
  return base == "kelvra-shell";
}

std::span<const BuiltinWord> BuiltinWords() { return kBuiltins; }

int Main(int argc, char** argv, void (*extra_registrations)(), bool validate) {
  const Args all(argv, argv + argc);
  if (!all.empty() && IsShellInvocation(all[0])) {
    base::Error e = kRunLoginShell(all);
    if (e) {
      err(base::Sprintf("kelvra-shell: %v\n", e));
      return 1;
    }
    return 0;
  }

  // PHP's sendmail_path, run for every message a site sends: it needs no
  // registry, and its exit status is the mail program's.
  if (all.size() >= 2 && all[1] == "sendmail") return mail::RunSendmailClient(Args(all.begin() + 2, all.end()));

  kSetTemplateOverrideDir(paths::TemplatesCustom());
  RegisterAll();
  if (extra_registrations) extra_registrations();
  if (auto e = validate ? opreg::Validate() : base::Error()) {
    err(base::Sprintf("kelvctl: operation registry is invalid: %v\n", e));
    return 3;
  }

  const Args args(all.empty() ? all.end() : all.begin() + 1, all.end());
  if (args.empty()) {
    out(Usage());
    return 2;
  }

  // An operation's result is written through a checked writer, its log
  // lines are not: a line that cannot be written is lost, a result that
  // cannot be written is the command's error.
  opreg::CheckedWriter result(1, "standard output");
  const opreg::WriteFn lines = opreg::FdWriter(1);
  {
    Dispatched d = kDispatchAccountAPI(args, result.Writer(), lines);
    if (d.handled) return finish(args, d, result);
  }
  {
    Dispatched d = kDispatchReportReceive(args, 0);
    if (d.handled) return d.status;
  }
  {
    Dispatched d = dispatchCLI(args, result.Writer(), lines);
    if (d.err || d.handled) return finish(args, d, result);
  }

  const std::string& word = args[0];
  for (const BuiltinWord& b : kBuiltins) {
    if (b.word != word) continue;
    const Args rest(args.begin() + 1, args.end());
    if (auto e = b.run(rest)) return failWith(e);
    return 0;
  }
  err(base::Sprintf("unknown command: %s\n\n", word) + Usage());
  return 2;
}

}  // namespace kelvra::app
