/*
 * Stores, shows and clears the server that a mail node relays through, and renders Postfix's SASL
 * table for it. Set and clear take the same path: the password file is changed, the node record
 * saved, and the reconcile run last to bring Postfix in line. Host and user travel in the node
 * record while the password is read back from its file when the table is written, so the two
 * places have to agree.
 */
#include "mail/mail_smarthost.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "lifecycle/reconcile.hpp"
#include "mail/mail_relay.hpp"
#include "mail/tools.hpp"
#include "mailbox/mail_role.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/files.hpp"
#include "sys/host.hpp"

namespace kelvra::mail {

namespace {

// The explicit length 3 keeps the NUL in the search set; a view built from the plain literal would
// end before it, and NUL bytes would pass.
bool breaks(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Bracketed form; Postfix's default port when none is given.
std::string bracketed(const std::string& v) {
  // "mx.example.com:587" becomes "[mx.example.com]:587" and "mx.example.com" becomes
  // "[mx.example.com]". The brackets tell Postfix to skip the MX lookup and connect to this very
  // host. Cutting at the first colon relies on validSmarthost having run before, since an
  // unbracketed IPv6 address would be split in the wrong place.
  if (v.starts_with("[")) return v;
  size_t colon = v.find(':');
  if (colon != std::string::npos) return "[" + v.substr(0, colon) + "]:" + v.substr(colon + 1);
  return "[" + v + "]";
}

}  // namespace

std::string smarthostPassPath() { return paths::Secrets() + "/smarthost.pass"; }

std::string MailSmarthost::Text() const {
  if (Host.empty()) return "smarthost: none — this node delivers directly on port 25";
  std::string s = base::Sprintf("smarthost: %s\n", Host);
  if (User.empty()) return s + "user:      none (no SASL)";
  // The record has no password field, so the text can only name the file that holds it.
  return s + base::Sprintf("user:      %s (password in %s/smarthost.pass)", User, "/etc/kelvra/secrets");
}

// Postfix looks the login up under the next hop as it is configured, so the key keeps the brackets
// and the port: "[mx.example.com]:587 user:password".
std::string smarthostTable(const state::NodeState& node, const std::string& password) {
  return base::Sprintf("%s %s:%s\n", node.Mail.Smarthost, node.Mail.SmarthostUser, password);
}

base::Result<bool> writeSmarthostTable(const state::NodeState& node) {
  std::string table = paths::At("/etc/postfix/kelvra_smarthost");
  if (node.Mail.Smarthost.empty() || node.Mail.SmarthostUser.empty()) {
    ::unlink(table.c_str());
    ::unlink((table + ".db").c_str());
    return false;
  }
  // An unreadable password file ends the call before the table is touched, so an earlier table
  // stays in place.
  auto pw = base::ReadFile(smarthostPassPath());
  if (!pw) return base::Fail(base::Errorf("%s", "smarthost password missing — set it again with: kelvctl mail smarthost set"));
  // The trim takes off the newline that mailSmarthostSet appends to the password; the table's own
  // line break is added by smarthostTable.
  auto w = sys::WriteFileIfChanged(table, smarthostTable(node, std::string(base::ascii::TrimSpace(*pw))), 0600);
  if (w.err) return base::Fail(w.err);
  if (w.changed)
    if (base::Error err = postmap(table)) return base::Fail(err);
  return w.changed;
}

base::Result<MailSmarthost> mailSmarthostShow(opreg::Ctx&, const MailSmarthostShowParams&) {
  auto node = mailbox::requireMailRole();
  if (!node) return base::Fail(node.error());
  return MailSmarthost{node->Mail.Smarthost, node->Mail.SmarthostUser};
}

// Input is refused before anything is stored.
base::Result<MailSmarthost> mailSmarthostSet(opreg::Ctx& ctx, const MailSmarthostSetParams& p) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  std::string host(base::ascii::TrimSpace(p.Host));
  if (!validSmarthost(host))
    return base::Fail(opreg::Fail(
        "invalid_parameter", "host",
        base::Sprintf("%q is not a host or host:port — the value is written into Postfix's main.cf", p.Host)));
  // A line break or NUL would write further lines into the SASL table.
  if (breaks(p.User))
    return base::Fail(opreg::Fail("invalid_parameter", "user", "the SASL user name cannot hold line breaks or NUL bytes"));
  if (breaks(p.Pass))
    return base::Fail(opreg::Fail("invalid_parameter", "password", "the SASL password cannot hold line breaks or NUL bytes"));
  std::string form = bracketed(host);
  std::string pass = smarthostPassPath();
  // Without a user there is no login, so a stored password is dropped. A new password replaces the
  // file. A user without a password is accepted only if it is the user already saved and the
  // password file still exists, which lets the host change without the password being typed again.
  if (p.User.empty()) {
    ::unlink(pass.c_str());
  } else if (!p.Pass.empty()) {
    if (base::Error err = base::MkdirAll(paths::Secrets(), 0700)) return base::Fail(err);
    if (auto w = base::WriteFileAtomic(pass, p.Pass + "\n", 0600); !w) return base::Fail(w.error());
  } else if (!(p.User == node->Mail.SmarthostUser && pathExists(pass))) {
    return base::Fail(opreg::Fail("parameter_required", "password", "--user given without a password (--pass or --pass-stdin)"));
  }
  node->Mail.Smarthost = form;
  node->Mail.SmarthostUser = p.User;
  if (auto saved = node->Save(); !saved) return base::Fail(saved.error());
  // The record is already saved here, so a failing reconcile is reported while the new values stay
  // in place for the next one.
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  ctx.Logf("smarthost set to %s", form);
  return MailSmarthost{form, p.User};
}

// Emptying the fields is what makes writeSmarthostTable remove the table. The result of the unlink
// is not looked at, so clearing works just as well when no password was stored.
base::Result<MailSmarthost> mailSmarthostClear(opreg::Ctx& ctx, const MailSmarthostClearParams&) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  node->Mail.Smarthost.clear();
  node->Mail.SmarthostUser.clear();
  ::unlink(smarthostPassPath().c_str());
  if (auto saved = node->Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  ctx.Logf("smarthost cleared — delivering directly again");
  return MailSmarthost{};
}

// The three operations share one path and are told apart by the HTTP method.
void registerMailSmarthost() {
  opreg::Register<MailSmarthostShowParams, MailSmarthost>(
      {.Name = "mail.smarthost.show", .Summary = "Show the outbound smarthost", .Method = "GET",
       .Path = "/v1/mail/smarthost", .CLI = "mail smarthost show"},
      mailSmarthostShow);
  opreg::Register<MailSmarthostSetParams, MailSmarthost>(
      {.Name = "mail.smarthost.set", .Summary = "Relay outbound mail through a smarthost", .Method = "PUT",
       .Path = "/v1/mail/smarthost", .CLI = "mail smarthost set", .Mutates = true, .AIHidden = true},
      mailSmarthostSet);
  opreg::Register<MailSmarthostClearParams, MailSmarthost>(
      {.Name = "mail.smarthost.clear", .Summary = "Deliver outbound mail directly again", .Method = "DELETE",
       .Path = "/v1/mail/smarthost", .CLI = "mail smarthost clear", .Mutates = true, .AIHidden = true},
      mailSmarthostClear);
}

}  // namespace kelvra::mail
