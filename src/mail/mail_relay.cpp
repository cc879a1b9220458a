/*
 * Manages the relayhost of a server that does not hold the mail role: the mail server through
 * which Postfix sends this machine's mail. The setting lives in the saved node state as RelayVia,
 * and an empty value means no relay. The set and clear operations change that value, save the node
 * and then call the lifecycle reconcile, while show only reads. reconcileNullClient turns a node
 * state into an installed, configured and running Postfix. Every operation answers with the same
 * view, built from the node and a check for the Postfix binary.
 */
#include "mail/mail_relay.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "lifecycle/reconcile.hpp"
#include "mail/tools.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/files.hpp"
#include "sys/host.hpp"
#include "sys/render.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"

namespace kelvra::mail {

namespace {

struct NullClientData {
  std::string Hostname;
  std::string Relayhost;
  // Transport text for the case without a relay. It is filled in whether or not Relayhost is set,
  // so the template always has both values at hand.
  std::string NoRelay;
};
KV_RECORD(NullClientData, KV_FIELD(Hostname, ""), KV_FIELD(Relayhost, ""), KV_FIELD(NoRelay, ""));

bool postfixInstalled() { return pathExists(paths::At("/usr/sbin/postfix")); }

MailRelayhost relayhostView(const state::NodeState& node) {
  return {node.Hostname, node.Mail.RelayVia, postfixInstalled()};
}

base::Error badHost(const std::string& given) {
  return opreg::Fail("invalid_parameter", "host",
                     base::Sprintf("%q is not a host or host:port — the value is written into Postfix's main.cf", given));
}

}  // namespace

// The value ends up in main.cf, so the pattern admits no spaces or line breaks and the length
// stops at 255. An address containing several colons passes only inside brackets; without them, a
// colon can only introduce the port.
bool validSmarthost(std::string_view value) {
  static const RE2 re(R"(^(\[[A-Za-z0-9.:-]+\]|[A-Za-z0-9.-]+)(:[0-9]{1,5})?$)");
  return value.size() < 256 && RE2::FullMatch(value, re);
}

// Brackets make Postfix connect to the named host itself instead of looking up its MX records.
// "mx.example.org" becomes "[mx.example.org]:25" and "mx.example.org:587" becomes
// "[mx.example.org]:587". Input that already starts with a bracket is returned unchanged, with no
// port added. Splitting at the first colon relies on validSmarthost having run before.
std::string nullClientRelayhost(std::string_view value) {
  if (value.empty() || value.front() == '[') return std::string(value);
  size_t colon = value.find(':');
  if (colon != std::string_view::npos)
    return "[" + std::string(value.substr(0, colon)) + "]:" + std::string(value.substr(colon + 1));
  return "[" + std::string(value) + "]:25";
}

std::string MailRelayhost::Text() const {
  if (!Via.empty()) return base::Sprintf("relayhost: %s — this server's mail leaves through that mail server", Via);
  if (Installed) return "relayhost: none — mail() on this server is refused with a bounce";
  return "relayhost: none — no mail transport is installed on this server";
}

// The mail role is tested first, so a node holding both roles is refused here and pointed to the
// smarthost command.
base::Result<state::NodeState> requireRelayhostNode() {
  auto node = state::LoadNode();
  if (!node) return node;
  if (node->HasRole("mail"))
    return base::Fail(opreg::Fail("invalid_state", "",
                                  "this server has the mail role and sends its own mail; a relay for it is `kelvctl "
                                  "mail smarthost set`"));
  if (!node->HasRole("web"))
    return base::Fail(opreg::Fail("role_required", "", "a relayhost is for a web server's websites (kelvctl role add web)"));
  return node;
}

// Can be run repeatedly: files are rewritten only when their content differs, and Postfix is
// restarted only after such a change.
base::Error reconcileNullClient(const opreg::Ctx& ctx, const state::NodeState& node) {
  if (node.HasRole("mail")) return {};
  bool installed = postfixInstalled();
  const std::string& via = node.Mail.RelayVia;
  if (!via.empty() && !installed) {
    ctx.Logf("mail relay: installing Postfix as a null client (loopback only, no local delivery)");
    // The preseeded answers must be in place before the package is installed, because its setup
    // reads them at that point.
    if (base::Error err = postfixPreseed("No configuration", node.Hostname)) return err;
    if (auto w = sys::WriteFileIfChanged(paths::At("/etc/mailname"), node.Hostname + "\n", 0644); w.err) return w.err;
    if (base::Error err = sys::AptInstall({"postfix"})) return err;
  }
  // With no relay but Postfix present, the work goes on, so that main.cf is rewritten to the
  // refusing configuration.
  if (via.empty() && !installed) return {};
  auto main = sys::RenderToFile(
      "postfix/null-client.cf.tmpl", paths::At("/etc/postfix/main.cf"),
      NullClientData{node.Hostname, via, "error:5.3.0 this server has no mail relay (kelvctl mail relayhost set <mail server>)"},
      0644);
  if (main.err) return main.err;
  bool restart = main.changed;
  std::string master = paths::At("/etc/postfix/master.cf");
  // Postfix cannot start without master.cf, so a missing one is copied from the packaged default;
  // an existing one is left alone.
  if (!pathExists(master)) {
    if (base::Error err = sys::RunQ("cp", {paths::At("/usr/share/postfix/master.cf.dist"), master})) return err;
    restart = true;
  }
  // Enabled and running; restarted when a file it reads at start changed.
  // A unit already enabled and active costs no systemctl verb.
  if (!restart) return sys::EnableNow({"postfix"});
  if (base::Error err = sys::Enable({"postfix"})) return err;
  return mailSystemctl("restart", "postfix");
}

base::Result<MailRelayhost> mailRelayhostShow(opreg::Ctx&, const MailRelayhostShowParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return relayhostView(*node);
}

base::Result<MailRelayhost> mailRelayhostSet(opreg::Ctx& ctx, const MailRelayhostSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = requireRelayhostNode();
  if (!node) return base::Fail(node.error());
  std::string host(base::ascii::TrimSpace(p.Host));
  // The check uses the trimmed host, while the error quotes the input as it was given.
  if (!validSmarthost(host)) return base::Fail(badHost(p.Host));
  // Kept so that a failed reconcile can put the previous relay back into the saved state. The
  // result of that second save is dropped, and the caller receives the reconcile error.
  std::string before = node->Mail.RelayVia;
  node->Mail.RelayVia = nullClientRelayhost(host);
  if (auto saved = node->Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = lifecycle::reconcile(ctx, *node)) {
    node->Mail.RelayVia = before;
    (void)node->Save();
    return base::Fail(err);
  }
  ctx.Logf("this server's mail now leaves through %s", node->Mail.RelayVia);
  return relayhostView(*node);
}

// Loads the node without the role checks that set applies, so a relay can be cleared whatever
// roles the node holds. When none is set, nothing is saved or reconciled and the current view is
// returned.
base::Result<MailRelayhost> mailRelayhostClear(opreg::Ctx& ctx, const MailRelayhostClearParams&) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (!node->Mail.RelayVia.empty()) {
    node->Mail.RelayVia.clear();
    if (auto saved = node->Save(); !saved) return base::Fail(saved.error());
    if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
    ctx.Logf("relayhost cleared — mail() on this server is refused until one is set again");
  }
  return relayhostView(*node);
}

// The three operations share one path and are told apart by HTTP method; the two that change state
// are marked as mutating.
void registerMailRelayhost() {
  opreg::Register<MailRelayhostShowParams, MailRelayhost>(
      {.Name = "mail.relayhost.show", .Summary = "Show the mail server this web server sends through", .Method = "GET",
       .Path = "/v1/mail/relayhost", .CLI = "mail relayhost show"},
      mailRelayhostShow);
  opreg::Register<MailRelayhostSetParams, MailRelayhost>(
      {.Name = "mail.relayhost.set", .Summary = "Send this web server's mail through a mail server", .Method = "PUT",
       .Path = "/v1/mail/relayhost", .CLI = "mail relayhost set", .Mutates = true, .AIHidden = true},
      mailRelayhostSet);
  opreg::Register<MailRelayhostClearParams, MailRelayhost>(
      {.Name = "mail.relayhost.clear", .Summary = "Stop sending this web server's mail through a mail server",
       .Method = "DELETE", .Path = "/v1/mail/relayhost", .CLI = "mail relayhost clear", .Mutates = true,
       .AIHidden = true},
      mailRelayhostClear);
}

}  // namespace kelvra::mail
