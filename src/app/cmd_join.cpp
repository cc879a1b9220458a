/*
 * Turns the words after "join" into one of three actions: forgetting the enrolment, printing a
 * code, or running the join. The actions are tried in that order, each needing more than the one
 * before: a reset needs no code, a listing needs one that decodes, and a join also needs one that
 * validates, root and a matching host name. The first refusal returns as the error, before any
 * progress line is written.
 */
#include "app/cmd_join.hpp"

#include "base/fmt.hpp"
#include "base/utf8.hpp"
#include "cli/flag.hpp"
#include "cli/stdin.hpp"
#include "lifecycle/join.hpp"
#include "lifecycle/join_code.hpp"
#include "opreg/ctx.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::app {

namespace join = lifecycle::join;

// Also serves as error text, which the entry point prints with its own line feed; hence none at
// the end.
std::string joinUsage() {
  return "usage:\n"
         "  kelvctl join --code <join-code>              provision this server as a Kelvra node\n"
         "  kelvctl join --code-stdin [options] < code   the same, reading the code from stdin\n"
         "                                               (keeps it off the process list)\n"
         "  kelvctl join --code <join-code> --dry-run    run the preflight only, install nothing\n"
         "  kelvctl join --code <join-code> --retry      resume an interrupted join (idempotent)\n"
         "  kelvctl join --show  --code <join-code>      print what a code says, contact nothing\n"
         "  kelvctl join --reset [--purge] [--yes]       forget this node's identity and start over\n"
         "\n"
         "The join code comes from the panel: Servers → Add server. It carries the panel\n"
         "address, the certificate authority and its fingerprint, the roles you ticked and\n"
         "an expiry. It is single use.";
}

base::Error cmdJoinTo(const std::vector<std::string>& args, const join::TerminalOut& out) {
  cli::FlagSet fs("join");
  auto* code = fs.String("code", "", "the join code from the panel");
  auto* codeStdin = fs.Bool("code-stdin", false, "read the join code from standard input instead of --code");
  auto* dryRun = fs.Bool("dry-run", false, "run the preflight and stop, installing nothing");
  auto* retry = fs.Bool("retry", false, "resume a join that failed part-way; skips what is already done");
  auto* show = fs.Bool("show", false, "print what the code contains and exit");
  auto* reset = fs.Bool("reset", false, "remove this node's certificate and panel binding");
  auto* purge =
      fs.Bool("purge", false, "with --reset: also remove /etc/kelvra/node.yaml (destroys the node's configuration)");
  auto* yes = fs.Bool("yes", false, "do not ask for confirmation");
  auto* webserver = fs.String("webserver", "", "override the web provider: nginx_apache, nginx, apache, litespeed");
  auto* noReport = fs.Bool("no-report", false, "do not send progress to the panel");
  auto rest = cli::ParseMixed(fs, args);
  if (!rest) return rest.error();
  // Checked before any action, so "now --reset" is refused with nothing reset.
  if (!rest->empty()) return base::Errorf("unexpected argument %q\n\n%s", (*rest)[0], joinUsage());

  // Reset wins over the other modes and ignores any code given; --purge and --yes are read nowhere
  // else.
  if (*reset) return join::joinReset(*purge, *yes, out);
  if (*codeStdin) {
    bool codeGiven = false;
    // Looks at whether the flag was given, not at its value: "--code= --code-stdin" is refused as
    // a conflict although the code is empty.
    fs.Visit([&](const cli::Flag& f) { codeGiven = codeGiven || f.Name == "code"; });
    auto read = cli::ReadStdinSecret("code", "code-stdin", "join code", codeGiven);
    if (!read) return read.error();
    *code = *read;
  }
  // No arguments and "--dry-run" alone both end here, with the usage as the error.
  if (code->empty()) return base::New(joinUsage());
  auto decoded = join::Decode(*code);
  if (!decoded) return decoded.error();
  const join::Code& c = *decoded;
  // Must stay ahead of the checks below, so that an expired code can still be read, and by any
  // user.
  if (*show) {
    out(join::printCode(c, base::Time::Now()));
    return {};
  }
  // The code is judged before the user, so an expired one is reported as expired even without
  // root.
  if (base::Error err = c.Validate(base::Time::Now())) return err;
  if (base::Error err = sys::RequireRoot()) return err;
  // Trimmed because the name is both compared and quoted in the message.
  const std::string host(textfmt::TrimSpace(sys::Hostname()));
  if (!base::utf8::EqualFold(host, c.FQDN))
    return base::Errorf(
        "this join code was issued for %s but this machine is called %s.\nA node's certificate is issued for its "
        "hostname, so joining now would produce a node the panel cannot reach. Either fix the name (`hostnamectl "
        "set-hostname %s`) or issue a new code for %s in the panel.",
        c.FQDN, host, c.FQDN, host);

  // With --no-report the reporter gets an empty panel address, but still writes to the terminal
  // through `out`.
  join::Reporter rep(*noReport ? "" : c.Panel, c.Token, c.Provision, out);
  out(base::Sprintf("[kelvra] joining %s as %s\n", c.Panel, c.FQDN));
  out(base::Sprintf("[kelvra] roles: %s\n", textfmt::Join(c.Roles, ", ")));
  out(base::Sprintf("[kelvra] certificate authority %s, pinned on %s…\n", c.CA, c.CAFingerprint().substr(0, 16)));
  // The error is held rather than returned at once, so that the reporter is closed after a failed
  // join as well.
  base::Error err = join::runJoin(c, rep, {.dryRun = *dryRun, .retry = *retry, .webserver = *webserver}, out);
  rep.Close();
  return err;
}

base::Error cmdJoin(const std::vector<std::string>& args) { return cmdJoinTo(args, opreg::FdWriter(1)); }

}  // namespace kelvra::app
