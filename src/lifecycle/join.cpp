/*
 * Takes a machine from a join code to an enrolled node and, with joinReset, back out of the
 * enrolment. runJoin goes through preflight, hardening, enrolment, roles, services and health in
 * that order, reports them through the Reporter and stops at the first error; poor health is only
 * a warning. The phases after preflight share one NodeState inside the setup plan: enrol obtains
 * the certificate, and bindPanel writes the authority and the panel's addresses into that state
 * and saves it before the roles are installed.
 */
#include "lifecycle/join.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>

#include "advisor/doctor.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "ca/client.hpp"
#include "ca/join.hpp"
#include "lifecycle/preflight_net.hpp"
#include "lifecycle/setup_plan.hpp"
#include "opreg/ctx.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::lifecycle::join {

namespace {

constexpr std::string_view kPreflight = "preflight";
constexpr std::string_view kHardening = "hardening";
constexpr std::string_view kEnrolment = "enrolment";
constexpr std::string_view kRoles = "roles";
constexpr std::string_view kServices = "services";
constexpr std::string_view kHealth = "health";

// The files the enrolment leaves, in the order a reset removes them.
constexpr const char* kAgentFiles[] = {"node.crt", "node.key", "ca.crt", "revoked"};

std::string stamp(base::Time t) { return t.UTC().RFC3339(); }
std::string nodeFile() { return paths::Etc() + "/node.yaml"; }
std::string joined(const std::vector<std::string>& list) { return textfmt::Join(list, ", "); }
std::string first16(const std::string& s) { return s.substr(0, 16); }

bool isIP(const std::string& s) {
  unsigned char b[16];
  return inet_pton(AF_INET, s.c_str(), b) == 1 || inet_pton(AF_INET6, s.c_str(), b) == 1;
}

// The context of the hardening and the roles: every log line becomes a log
// event of the phase (and prints as two spaces and the line); warnings go to
// standard error only.
opreg::Ctx phaseContext(Reporter& rep, std::string_view phase) {
  // The log function outlives this call inside the returned context, so it owns the writer; the
  // shared pointer keeps copies of the function on one writer.
  auto writer = std::make_shared<phaseWriter>(rep.Writer(phase));
  opreg::Ctx ctx;
  ctx.Actor = "cli";
  ctx.Log = [writer](const std::string& line) { writer->Write(base::Sprintf("[kelvra] %s\n", line)); };
  ctx.Warn = [](const std::string& line) { opreg::FdWriter(2)(line + "\n"); };
  return ctx;
}

// A failure of the network layer, or a refused connection.
bool networkFailure(const base::Error& err) {
  return base::As<ca::NetError>(err) != nullptr || base::Is(err, base::Errno(ECONNREFUSED));
}

// The web server of an existing node.yaml that loads and names one.
std::string recordedWebserver() {
  auto node = state::LoadNode();
  return node ? node->Webserver : "";
}

std::map<std::string, base::Any> finalDetail(const std::string& fingerprint, const state::NodeState& node,
                                             bool healthy) {
  return {{"fingerprint", base::Any::Of(fingerprint)},
          {"roles", base::Any::Of(node.Roles)},
          {"healthy", base::Any::Of(healthy)}};
}

}  // namespace

CAEndpoint splitCA(std::string_view ca) {
  CAEndpoint ep;
  size_t colon = ca.find(':');
  ep.host = std::string(ca.substr(0, colon));
  if (colon == std::string_view::npos) return ep;
  std::string_view rest = ca.substr(colon + 1);
  int64_t port = 0;
  size_t i = 0;
  // Stopping once the value passes 65535 keeps a long run of digits from overflowing: 700001 ends
  // the loop at 70000, and the range test below rejects it.
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && port <= 65535; ++i) port = port * 10 + (rest[i] - '0');
  if (i > 0 && port > 0 && port <= 65535) ep.port = static_cast<int>(port);
  return ep;
}

// IPv4 comes before IPv6, and a field that is empty or not an address is left out, so the result
// may be empty.
std::vector<std::string> nodeIPs(const state::NodeState& node) {
  std::vector<std::string> ips;
  for (const std::string& ip : {node.IPv4, node.IPv6})
    if (isIP(ip)) ips.push_back(ip);
  return ips;
}

bool plainEmail(std::string_view a) {
  if (a.size() > 254 || a.empty() || a.front() == '-') return false;
  size_t at = a.find('@');
  // Exactly one @, neither first nor last. That also makes the domain below non-empty, which
  // front() and back() need.
  if (at == std::string_view::npos || at == 0 || at == a.size() - 1 || a.find('@', at + 1) != std::string_view::npos)
    return false;
  for (char ch : a) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126) return false;
    if (std::string_view("\"'\\<>(),;`$[]:").find(ch) != std::string_view::npos) return false;
  }
  std::string_view domain = a.substr(at + 1);
  return domain.find('.') != std::string_view::npos && domain.front() != '.' && domain.back() != '.' &&
         domain.front() != '-' && domain.find("..") == std::string_view::npos;
}

std::string printCode(const Code& c, base::Time now) {
  std::string text;
  text += base::Sprintf("panel        %s\n", c.Panel);
  text += base::Sprintf("node         %s\n", c.FQDN);
  text += base::Sprintf("roles        %s\n", joined(c.Roles));
  if (!c.Profile.empty()) text += base::Sprintf("profile      %s  (the roles above come from it)\n", c.Profile);
  text += base::Sprintf("authority    %s\n", c.CA);
  text += base::Sprintf("ca pin       %s\n", c.CAFingerprint());
  if (c.Expires.IsZero()) {
    text += "expires      never\n";
  } else {
    text += base::Sprintf("expires      %s%s\n", stamp(c.Expires), now.After(c.Expires) ? "  (EXPIRED)" : "");
  }
  if (!c.PanelIPs.empty()) text += base::Sprintf("panel ips    %s\n", joined(c.PanelIPs));
  return text;
}

// Writes the authority and the panel's addresses into the node's state and saves it. The allowlist
// only grows: addresses already recorded stay, then come those of the code and those the
// authority's host resolves to. A host that does not resolve costs a log note, not the join.
base::Error bindPanel(const Code& code, state::NodeState& node, Reporter& rep) {
  CAEndpoint ep = splitCA(code.CA);
  std::vector<std::string> fresh = code.PanelIPs;
  if (auto resolved = sys::ResolveHost(ep.host); resolved) {
    fresh.insert(fresh.end(), resolved->begin(), resolved->end());
  } else {
    rep.Logf(kEnrolment, "note: %s could not be resolved, so its address is not in the node's allowlist: %v", ep.host,
             resolved.error());
  }
  // Keeps the first sighting of each non-empty address, so the order is stable and a rerun adds no
  // duplicates: recorded A, B with B, C in the code gives A, B, C. The list is built apart from
  // node.Agent.PanelIPs because the loop is still reading that one.
  std::vector<std::string> ips;
  std::set<std::string> seen;
  for (const auto* list : {&node.Agent.PanelIPs, &fresh})
    for (const std::string& ip : *list)
      if (!ip.empty() && seen.insert(ip).second) ips.push_back(ip);
  node.Agent.Enabled = true;
  node.Agent.Port = kAgentPort;
  node.Agent.CAHost = ep.host;
  node.Agent.CAPort = ep.port;
  node.Agent.PanelIPs = std::move(ips);
  if (auto saved = node.Save(); !saved) return saved.error();
  return {};
}

// Lets a rerun continue when Join fails but an earlier attempt left a certificate. It needs the
// retry option, a readable trusted authority and a certificate that loads and has not expired;
// otherwise, or if saving the binding fails, it returns nullopt and enrol reports Join's own
// error.
std::optional<std::string> resumeWithExistingCert(const Code& code, state::NodeState& node, bool retry,
                                                  bool trustedRead, Reporter& rep, base::Time now) {
  if (!retry || !trustedRead) return std::nullopt;
  auto cert = ca::LoadNodeCert(paths::AgentDir());
  if (!cert) return std::nullopt;
  base::Time notAfter = base::Time::Unix(cert->NotAfter());
  if (!now.Before(notAfter)) return std::nullopt;
  std::string fp = ca::CertFingerprint(*cert);
  rep.Log(kEnrolment,
          "the authority would not sign again and this machine already holds a valid certificate from it — the token "
          "was spent by an earlier attempt, so this run resumes with the certificate that attempt bought");
  rep.Logf(kEnrolment, "certificate %s, valid until %s", first16(fp), stamp(notAfter));
  if (bindPanel(code, node, rep)) return std::nullopt;
  return fp;
}

base::Result<std::string> enrol(const Code& code, state::NodeState& node, bool retry, Reporter& rep) {
  const std::string dir = paths::AgentDir();
  const std::string pin = code.CAFingerprint();
  auto trusted = ca::TrustedCAFingerprint(dir);
  // The pin may be a prefix of the full fingerprint, hence starts_with. The test comes before
  // Join, so a code for another authority is turned away before its token is used. With an empty
  // pin or no trusted authority yet, it is skipped.
  if (trusted && !pin.empty() && !trusted->starts_with(pin))
    return base::Fail(base::Errorf(
        "this machine already trusts a different certificate authority (%s). It belongs to another Kelvra fleet; run "
        "`kelvctl join --reset` first if that is intended",
        first16(*trusted)));
  CAEndpoint ep = splitCA(code.CA);
  auto res = ca::Join(ep.host, ep.port, code.Token, dir, code.FQDN, nodeIPs(node));
  if (res) {
    auto cert = ca::LoadNodeCert(dir);
    if (!cert) return base::Fail(cert.error());
    std::string fp = ca::CertFingerprint(*cert);
    rep.Logf(kEnrolment, "certificate issued for %s, valid until %s", res->CN, stamp(res->NotAfter));
    for (const auto& note : res->Notes) rep.Logf(kEnrolment, "note: %s", note);
    rep.Logf(kEnrolment, "fingerprint %s — it is shown in the panel too; they must match", first16(fp));
    rep.Logf(kEnrolment, "renews automatically on %s", stamp(res->RenewAt));
    if (base::Error err = bindPanel(code, node, rep)) return base::Fail(err);
    return fp;
  }
  if (auto fp = resumeWithExistingCert(code, node, retry, trusted.has_value(), rep, base::Time::Now())) return *fp;
  if (networkFailure(res.error()))
    return base::Fail(base::Errorf(
        "%w — the certificate service at %s admits only the addresses entered in the panel's wizard; check that this "
        "server connects from one of them (and that outbound TCP %d is open)",
        res.error(), code.CA, ep.port));
  return base::Fail(res.error());
}

base::Result<NodeSetupParams> setupParams(const Code& code, const std::string& webserverFlag) {
  NodeSetupParams p;
  // The first non-empty choice wins: the flag, the join code, the web server in an existing
  // node.yaml, then nginx_apache. A rerun with neither a flag nor a choice in the code therefore
  // keeps the recorded server.
  p.Webserver = !webserverFlag.empty()    ? webserverFlag
                : !code.Webserver.empty() ? code.Webserver
                                          : recordedWebserver();
  if (p.Webserver.empty()) p.Webserver = "nginx_apache";
  p.ACMEEmail = std::string(textfmt::TrimSpace(code.ACMEEmail));
  if (!p.ACMEEmail.empty() && !plainEmail(p.ACMEEmail))
    return base::Fail(base::Errorf("the join code carries %q as the certificate address, which is not a plain e-mail "
                                   "address; correct it under Settings → General on the panel and issue a new code",
                                   p.ACMEEmail));
  p.LSEdition = "ols";
  p.DNSMode = "primary";
  // Either the profile or the role list is passed on, never both. The list is joined by bare
  // commas, unlike joined(), which adds a space for display.
  if (!code.Profile.empty()) {
    p.Profile = code.Profile;
  } else {
    p.Roles = textfmt::Join(code.Roles, ",");
  }
  return p;
}

base::Error runJoin(const Code& code, Reporter& rep, const RunOptions& opts, const TerminalOut& out) {
  auto print = [&](const std::string& text) {
    if (out) out(text);
  };
  auto fail = [&](std::string_view phase, base::Error err) {
    rep.Fail(phase, err);
    return err;
  };

  rep.Phase(kPreflight, "running", "checking this machine before anything is installed");
  auto existing = state::LoadNode();
  const bool setUp = existing && !existing->Roles.empty();
  PreflightReport report = Preflight(code.Roles, code.Panel, setUp);
  for (const PreflightCheck& c : report.Checks) rep.Check(kPreflight, c.Name, c.Status, c.Detail, c.Remedy, c.Role);
  if (!report.Pass) {
    base::Error err = base::Errorf(
        "%d preflight check(s) failed — nothing has been installed. Fix them and run the same command again",
        report.Failed);
    rep.Phase(kPreflight, "fail", err.Message());
    return fail(kPreflight, err);
  }
  std::string carry = "this machine can carry " + joined(code.Roles);
  if (report.Warned > 0) carry += base::Sprintf(" (%d warning(s))", report.Warned);
  rep.Phase(kPreflight, "pass", carry);
  // A dry run ends as a success here, ahead of setupParams, so the e-mail address in the code has
  // not been checked by then.
  if (opts.dryRun) {
    rep.Stopped(kPreflight, "dry run: the preflight passed and nothing was installed");
    return {};
  }

  auto params = setupParams(code, opts.webserver);
  if (!params) return fail(kHardening, params.error());
  if (!code.Profile.empty()) print(base::Sprintf("[kelvra] profile: %s\n", code.Profile));
  auto plan = PlanSetup(*params);
  if (!plan) return fail(kHardening, plan.error());
  // A reference into the plan, not a copy: what enrol writes to the node lands in the plan that
  // InstallRoles and Finish run on.
  state::NodeState& node = plan->Node;

  rep.Phase(kHardening, "running", "base packages, sysctls, ssh, fail2ban and nftables");
  {
    opreg::Ctx ctx = phaseContext(rep, kHardening);
    if (base::Error err = plan->Harden(ctx)) return fail(kHardening, err);
  }
  rep.Phase(kHardening, "pass", "hardened");

  rep.Phase(kEnrolment, "running", "asking " + code.CA + " to sign this node's certificate");
  auto fp = enrol(code, node, opts.retry, rep);
  if (!fp) return fail(kEnrolment, fp.error());
  rep.Phase(kEnrolment, "pass", "certificate " + first16(*fp));

  rep.Phase(kRoles, "running", "installing " + joined(code.Roles));
  {
    opreg::Ctx ctx = phaseContext(rep, kRoles);
    if (base::Error err = plan->InstallRoles(ctx, true)) return fail(kRoles, err);
    if (base::Error err = plan->Finish(ctx)) return fail(kRoles, err);
  }
  rep.Phase(kRoles, "pass", joined(node.Roles) + " installed");

  rep.Phase(kServices, "running", "starting the agent");
  // Started after enrolment and roles, so the certificate and the saved binding already exist.
  // enable --now both starts the unit and has it start at boot.
  if (base::Error err = sys::RunQ("systemctl", {"enable", "--now", std::string(kAgentUnit)}))
    return fail(kServices, base::Errorf("starting kelvra-agent: %w", err));
  rep.Logf(kServices, "kelvra-agent is listening on :%d for %s", node.Agent.AgentPort(), joined(node.Agent.PanelIPs));
  rep.Phase(kServices, "pass", "agent running");

  rep.Phase(kHealth, "running", "running the node's own checks");
  opreg::Ctx none;
  // A doctor that returns an error is replaced by a default NodeHealth; from here on the join no
  // longer fails, and both endings return success.
  advisor::NodeHealth health = advisor::nodeDoctor(none, {}).value_or(advisor::NodeHealth{});
  for (const advisor::NodeCheck& c : health.Checks) rep.Check(kHealth, c.Name, c.OK ? "pass" : "fail", c.Detail, "", "");
  if (health.Healthy) {
    rep.Phase(kHealth, "pass", "healthy");
    rep.Done(base::Sprintf("%s joined as %s and is healthy", code.FQDN, joined(node.Roles)),
             finalDetail(*fp, node, true));
    return {};
  }
  const std::string warning = "the node is up but its health checks are not green — see `kelvctl doctor`";
  rep.Phase(kHealth, "warn", warning);
  rep.Done("joined, with health warnings", finalDetail(*fp, node, false));
  print(base::Sprintf("\n[kelvra] %s\n", warning));
  return {};
}

base::Error joinReset(bool purge, bool yes, const TerminalOut& out) {
  auto print = [&](const std::string& text) {
    if (out) out(text);
  };
  if (base::Error err = sys::RequireRoot()) return err;
  const std::string etc = "/etc/kelvra";
  // Refused before anything is changed; without purge, yes has no effect.
  if (purge && !yes)
    return base::Errorf("--reset --purge removes %s/node.yaml, which holds this node's roles and configuration. Re-run "
                        "with --yes if that is what you want",
                        etc);
  (void)sys::RunQ("systemctl", {"disable", "--now", std::string(kAgentUnit)});
  // The result of stopping the agent is dropped, so a machine that does not have the unit can be
  // reset too.
  const std::string dir = paths::AgentDir();
  int removed = 0;
  for (const char* name : kAgentFiles) {
    const std::string path = dir + "/" + name;
    // A file already gone is fine, so a reset can be repeated; three files present and one missing
    // count as 3. Another error stops at once, with the later files and node.yaml untouched.
    if (::unlink(path.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      return base::PathError("remove", path, errno);
    }
  }
  print(base::Sprintf("[kelvra] removed %d file(s) from %s\n", removed, "/etc/kelvra/agent"));
  // Without a loadable node.yaml there is no binding to clear. The roles and the agent's port
  // stay, so a later join still finds the node set up unless purge removes the file below.
  if (auto node = state::LoadNode(); node) {
    node->Agent.Enabled = false;
    node->Agent.CAHost.clear();
    node->Agent.CAPort = 0;
    node->Agent.PanelIPs.clear();
    if (auto saved = node->Save(); !saved) return saved.error();
    print("[kelvra] cleared the panel binding in node.yaml\n");
  }
  if (purge) {
    if (::unlink(nodeFile().c_str()) != 0 && errno != ENOENT) return base::PathError("remove", nodeFile(), errno);
    print(base::Sprintf("[kelvra] removed %s/node.yaml\n", etc));
  }
  print("[kelvra] this machine is no longer enrolled. Issue a new join code in the panel (Servers → Add server) and "
        "run it here.\n");
  return {};
}

}  // namespace kelvra::lifecycle::join
