/*
 * Runs the subcommands that enrol this machine with a certificate authority and keep its agent
 * going, and passes the API description words on to apispec. join and renew parse their flags,
 * then check for root, then load the node record, so a bad command line changes nothing. join is
 * where that record is written: it gets the certificate, saves the CA's host and port with the
 * allowed addresses, applies the firewall from the record and starts the unit. renew and status
 * later read the CA address from the record and the certificate from the same agent directory.
 */
#include "app/cmd_agent.hpp"

#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "agent/daemon.hpp"
#include "apispec/files.hpp"
#include "apispec/goclient.hpp"
#include "apispec/manifest.hpp"
#include "app/output.hpp"
#include "base/utf8.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "ca/ca.hpp"
#include "ca/join.hpp"
#include "cli/flag.hpp"
#include "cli/stdin.hpp"
#include "firewall/desired.hpp"
#include "lifecycle/join.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"

namespace kelvra::app {

namespace {

// Shared by join, which enables the unit, renew, which restarts it, and status, which asks whether
// it is active.
constexpr const char* kUnit = "kelvra-agent.service";

// A sub-command's flag set, parsed the mixed way; flag errors print the
// set's usage on standard error.
base::Result<std::vector<std::string>> parse(cli::FlagSet& fs, const std::vector<std::string>& words) {
  return cli::ParseMixed(fs, words);
}

// Converts to UTC first, so printed times do not depend on the machine's time zone.
std::string stamp(base::Time t) { return t.UTC().RFC3339(); }

// The separator goes before every item but the first: {"a", "b"} gives "a, b", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
  return s;
}

// The order matters because the token is single-use: flags, root and the node record are all
// checked before it is sent. There is no rollback, so an error after ca::Join leaves the earlier
// steps in place.
base::Error agentJoin(const std::vector<std::string>& words) {
  cli::FlagSet fs("agent join");
  auto* token = fs.String("token", "", "single-use join token from the panel");
  auto* token_stdin = fs.Bool("token-stdin", false, "read the join token from standard input instead of --token");
  auto* port = fs.Int("port", 9443, "port the CA listens on");
  auto* panel_ips = fs.String("panel-ips", "", "extra addresses allowed to reach the API (comma separated)");
  auto rest = parse(fs, words);
  if (!rest) return rest.error();
  if (*token_stdin) {
    // The last argument says whether --token was also on the command line. It is found by visiting
    // the flags, not by testing the value, so a --token with an empty value still counts as given.
    auto secret = cli::ReadStdinSecret("token", "token-stdin", "join token", fs.Lookup("token") && [&] {
      bool given = false;
      fs.Visit([&](const cli::Flag& f) { given = given || f.Name == "token"; });
      return given;
    }());
    if (!secret) return secret.error();
    *token = *secret;
  }
  // Placed after the stdin read so that one test covers both sources of the token. Exactly one
  // positional word, the CA host, is accepted.
  if (rest->size() != 1 || token->empty()) return base::New(agentUsage());
  const std::string ca_host = (*rest)[0];
  if (auto e = sys::RequireRoot()) return e;
  auto node = state::LoadNode();
  if (!node) return node.error();
  std::string host = sys::Hostname();

  const std::vector<std::string> addresses = lifecycle::join::nodeIPs(*node);

  out(base::Sprintf("[kelvra] joining %s as %s\n", ca_host, host));
  auto res = ca::Join(ca_host, int(*port), *token, paths::AgentDir(), host, addresses);
  if (!res) return res.error();
  out(base::Sprintf("[kelvra] certificate issued for %s, valid until %s\n", res->CN, stamp(res->NotAfter)));
  for (const auto& note : res->Notes) out(base::Sprintf("[kelvra] note: %s\n", note));
  out(base::Sprintf("[kelvra] renews automatically on %s\n", stamp(res->RenewAt)));

  // The certificate is already issued here, so a failed lookup only warns and leaves ca_ips empty;
  // the address can still come from the saved record or --panel-ips.
  std::vector<std::string> ca_ips;
  if (auto r = sys::ResolveHost(ca_host); r) ca_ips = *r;
  else errOut(base::Sprintf("warning: cannot resolve %s, so its address was not added to the firewall: %v\n", ca_host, r.error()));

  // Keeps the order of first sight and drops blanks and repeats. Saved addresses go first, so
  // joining again adds to them: saved A and B, CA address B and the flag "C, A" give A, B, C.
  std::vector<std::string> ips;
  std::set<std::string> seen;
  auto add = [&](std::string_view piece) {
    std::string s(base::utf8::TrimSpace(piece));
    if (!s.empty() && seen.insert(s).second) ips.push_back(s);
  };
  for (const auto& ip : node->Agent.PanelIPs) add(ip);
  for (const auto& ip : ca_ips) add(ip);
  // The <= lets the last piece through and also ends the loop: for "x,,y" start runs 0, 2, 3, then
  // 5, which is past the length of 4. The empty middle piece is dropped by add.
  for (size_t start = 0; start <= panel_ips->size();) {
    size_t comma = panel_ips->find(',', start);
    if (comma == std::string::npos) comma = panel_ips->size();
    add(std::string_view(*panel_ips).substr(start, comma - start));
    start = comma + 1;
  }

  node->Agent.Enabled = true;
  // The single --port value sets both the agent's own port and the CA's.
  node->Agent.Port = *port;
  node->Agent.CAPort = *port;
  node->Agent.CAHost = ca_host;
  node->Agent.PanelIPs = ips;
  // Saved before the firewall is touched, so a failed write leaves the rules as they were.
  if (auto saved = node->Save(); !saved) return saved.error();

  // The firewall follows the saved record: its log lines and warnings go to
  // the terminal as a command's do.
  const opreg::Ctx cli = opreg::CLIContext(1);
  // An error here returns before the unit is started.
  if (auto applied = firewall::ApplyFirewall(&cli, *node); !applied) return applied.error();
  out(base::Sprintf("[kelvra] firewall opens %d for %s\n", node->Agent.AgentPort(), joined(node->Agent.PanelIPs)));
  if (auto e = sys::RunQ("systemctl", {"enable", "--now", kUnit})) return base::Errorf("starting kelvra-agent: %w", e);
  out("[kelvra] kelvra-agent is running\n");
  return {};
}

// Runs the daemon as this command, so its result is the command's result. An empty --listen is
// passed on as it is.
base::Error agentServe(const std::vector<std::string>& words) {
  cli::FlagSet fs("agent serve");
  auto* listen = fs.String("listen", "", "listen address (default :<agent.port>)");
  if (auto rest = parse(fs, words); !rest) return rest.error();
  return agent::RunDaemon(*listen);
}

base::Error agentRenew(const std::vector<std::string>& words) {
  cli::FlagSet fs("agent renew");
  auto* force = fs.Bool("force", false, "renew even when the certificate is not due yet");
  if (auto rest = parse(fs, words); !rest) return rest.error();
  if (auto e = sys::RequireRoot()) return e;
  auto node = state::LoadNode();
  if (!node) return node.error();
  const std::string dir = paths::AgentDir();
  auto cert = ca::LoadNodeCert(dir);
  if (!cert) return cert.error();
  // The due time is worked out from both ends of the certificate's validity, the same way as in
  // agentStatus, so the two commands agree.
  base::Time expiry = base::Time::Unix(cert->NotAfter());
  base::Time due = ca::RenewAt(base::Time::Unix(cert->NotBefore()), expiry);
  // Negative while the due time is still ahead. Being early is reported as success, not as an
  // error; from the due moment on, or with --force, the renewal goes ahead.
  if (!*force && base::Time::Now().Sub(due).ns < 0) {
    out(base::Sprintf("[kelvra] certificate is valid until %s; renewal is due %s (use --force to renew now)\n",
                      stamp(expiry), stamp(due)));
    return {};
  }
  auto res = ca::Renew(dir, node->Agent.CAAddress());
  if (!res) return res.error();
  out(base::Sprintf("[kelvra] certificate renewed until %s\n", stamp(res->NotAfter)));
  // The restart follows the renewal so the daemon starts with the new certificate in place. A
  // machine without the unit can still renew.
  if (sys::UnitExists(kUnit)) {
    if (auto e = sys::RunQ("systemctl", {"restart", kUnit})) return e;
  }
  return {};
}

// Gives an empty string when the issuer has no common name or it cannot be converted. The name,
// entry and data pointers belong to the certificate and must not be freed.
std::string issuerCN(const ca::Certificate& cert) {
  X509_NAME* name = X509_get_issuer_name(cert.get());
  // The search starts after the given index, so -1 takes in entry 0. The first common name wins.
  int i = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the buffer, which has to be released with OPENSSL_free once copied. The
  // returned length is used because the text may hold a zero byte.
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string cn(reinterpret_cast<char*>(utf8), size_t(n));
  OPENSSL_free(utf8);
  return cn;
}

// Changes nothing and does not ask for root. The text is built whole before printing, so an early
// error leaves no partial report.
base::Error agentStatus(const std::vector<std::string>&) {
  auto node = state::LoadNode();
  if (!node) return node.error();
  auto cert = ca::LoadNodeCert(paths::AgentDir());
  if (!cert) return cert.error();
  base::Time expiry = base::Time::Unix(cert->NotAfter());
  base::Time due = ca::RenewAt(base::Time::Unix(cert->NotBefore()), expiry);
  // Integer division drops the remainder: 36 hours left shows as 1 day and 12 hours as 0. A
  // certificate that expired 36 hours ago shows -1.
  int64_t days = expiry.Sub(base::Time::Now()).ns / base::Duration::Hour / 24;
  // Any failure of systemctl counts as inactive, so a missing unit and a stopped one look the
  // same.
  bool active = !sys::RunQ("systemctl", {"is-active", "--quiet", kUnit});
  std::string text;
  text += base::Sprintf("common name   %s\n", cert->GetNames().common_name);
  text += base::Sprintf("issued by     %s\n", issuerCN(*cert));
  text += base::Sprintf("expires       %s (%d days)\n", stamp(expiry), days);
  text += base::Sprintf("renews        %s\n", stamp(due));
  text += base::Sprintf("ca            %s\n", node->Agent.CAAddress());
  text += base::Sprintf("listen        :%d\n", node->Agent.AgentPort());
  text += base::Sprintf("panel ips     %s\n", joined(node->Agent.PanelIPs));
  text += base::Sprintf("unit          %s\n", active ? "active" : "inactive");
  out(text);
  return {};
}

}  // namespace

// Returned as an error's text as well as appended to one. The port 9443 shown for join repeats the
// flag's default in agentJoin, so change them together.
std::string agentUsage() {
  return "usage:\n"
         "  kelvctl agent join <ca-host> --token <token> [--port 9443] [--panel-ips <ip,ip>]\n"
         "  kelvctl agent join <ca-host> --token-stdin [...] < token   the token from stdin (off the process list)\n"
         "  kelvctl agent serve [--listen :9443]\n"
         "  kelvctl agent renew [--force]\n"
         "  kelvctl agent status\n"
         "  kelvctl agent spec --write|--check [--dir docs/api]\n"
         "  kelvctl agent manifest --write|--check [--dir docs/api]\n"
         "  kelvctl agent client --write|--check [--dir kelvra-panel/internal/agent]";
}

base::Error cmdAgent(const std::vector<std::string>& args) {
  if (args.empty()) return base::New(agentUsage());
  const std::string& word = args[0];
  // The check for empty args above makes begin() + 1 valid; with a single word, rest is simply
  // empty.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "join") return agentJoin(rest);
  if (word == "serve") return agentServe(rest);
  if (word == "renew") return agentRenew(rest);
  if (word == "status") return agentStatus(rest);
  if (word == "spec") return apispec::cmdSpec(rest);
  if (word == "manifest") return apispec::cmdManifest(rest);
  if (word == "client") return apispec::cmdClient(rest);
  return base::New(base::Sprintf("unknown subcommand: agent %s\n\n%s", word, agentUsage()));
}

}  // namespace kelvra::app
