/*
 * Looks at a panel's health address from a backup server, and mails when an outage passes the set
 * time and again when it ends. A check loads the stored settings and state, probes the panel, lets
 * panelWatchStep update the state and decide on a mail, sends that mail and saves the state.
 * Configuring merges new values into the stored settings, validates, saves and applies them, then
 * probes once. Checks are tied together by the saved state: Alerted is set after the relay accepts
 * the down mail, so a refused mail stays due at the next check.
 */
#include "backup/panel_watch.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>

#include "backup/role.hpp"
#include "backup/target.hpp"
#include "backup/target_units.hpp"
#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "http/client.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "smtp/client.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::backup {

namespace {

constexpr const char* kHealthPath = "/api/v1/health";
// Fills a mail where no time is stored: the last answer when no look has succeeded yet, or the
// start of an outage when DownSince was already cleared by an earlier healthy look.
constexpr const char* kUnknownSince = "unknown (not seen since this watch started)";

std::string watchTrimmed(std::string_view s) { return std::string(base::ascii::TrimSpace(s)); }

std::string withoutTrailingSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// Whether the file holds at least one PEM certificate.
bool holdsCertificate(const std::string& path) {
  // An unreadable file and one without a certificate both give false. One certificate that parses
  // is enough; later ones in the bundle are not examined here.
  auto data = base::ReadFile(path);
  if (!data) return false;
  // The BIO reads straight from data's buffer without copying it, so data has to outlive the BIO.
  BIO* bio = ::BIO_new_mem_buf(data->data(), static_cast<int>(data->size()));
  if (!bio) return false;
  X509* cert = ::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool ok = cert != nullptr;
  if (cert) ::X509_free(cert);
  ::BIO_free(bio);
  return ok;
}

// The status member, its name matched without regard to case, is "ok".
bool saysOK(const std::string& body) {
  // With exceptions turned off, malformed JSON comes back as a discarded value. An HTML page or a
  // body cut short therefore counts as not ok instead of throwing.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  // Go's decoder takes an exact match first, else the last member that
  // matches ignoring case.
  if (auto it = j.find("status"); it != j.end()) return it->is_string() && it->get<std::string>() == "ok";
  const nlohmann::json* found = nullptr;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (base::ascii::EqualFold(it.key(), "status")) found = &it.value();
  // The case rule covers the name and not the value: {"Status":"ok"} passes, {"status":"OK"} does
  // not.
  return found && found->is_string() && found->get<std::string>() == "ok";
}

// A look's limits: in all, and to connect and shake hands.
constexpr std::chrono::milliseconds kPanelLookLimit{15000}, kPanelConnectLimit{10000};
// Zero or a negative value leaves kPanelLookLimit in force. The value is process-wide, so a test
// that sets it has to put it back.
std::atomic<int64_t> panelLookLimitMs{0};

// Used for display, so that 10m0.4s reads as 10m0s. Halves round away from zero.
base::Duration roundedToSecond(base::Duration d) {
  const double s = std::round(static_cast<double>(d.ns) / base::Duration::Second);
  return base::Duration(static_cast<int64_t>(s) * base::Duration::Second);
}

}  // namespace

void SetPanelProbeLimitForTesting(std::chrono::milliseconds limit) { panelLookLimitMs.store(limit.count()); }

// Checks run from the cheapest cause to the most specific: the CA bundle, the transport, the
// status code, then the body. Each failure returns its own detail, which ends up in the stored
// LastError and in the alert mail.
PanelLook probePanel(const state::PanelWatch& w) {
  const int64_t testLimit = panelLookLimitMs.load();
  const std::chrono::milliseconds limit = testLimit > 0 ? std::chrono::milliseconds(testLimit) : kPanelLookLimit;
  // Redirects are not followed, so a 301 is reported as the panel's answer. A body over 65536
  // bytes does not arrive whole and so fails as JSON. The connect limit is capped by the whole
  // limit: a 2 s test limit also gives 2 s to connect.
  http::Outgoing req{.url = withoutTrailingSlashes(watchTrimmed(w.URL)) + kHealthPath,
                     .timeout = limit,
                     .fresh_connect = true,
                     .tls12_floor = true,
                     .follow_redirects = false,
                     .connect_timeout = std::min(kPanelConnectLimit, limit),
                     .max_body = 65536};
  if (!w.CACert.empty()) {
    // Checked before the call so that a bundle without a certificate is named as the cause instead
    // of showing up as a TLS failure. The file is opened through paths::At, while the message
    // keeps the path as configured.
    if (!holdsCertificate(paths::At(w.CACert))) return {false, base::Sprintf("the CA bundle %s cannot be read", w.CACert)};
    req.ca_file = paths::At(w.CACert);
  }
  auto a = http::Call(req);
  if (!a) return {false, textfmt::firstLine(a.error().Message())};
  if (a->status != 200) return {false, base::Sprintf("%s answered %d", kHealthPath, a->status)};
  if (!saysOK(a->body))
    return {false, base::Sprintf("%s answered 200 without the panel's status (is the panel process running?)", kHealthPath)};
  return {true, base::Sprintf("%s says ok", kHealthPath)};
}

// Changes st but sends and saves nothing. Alerted is read and not written here; the caller sets or
// clears it once the mail is accepted, which is what makes a refused mail come due again.
PanelStep panelWatchStep(state::PanelWatchState& st, base::Time at, const PanelLook& look, const state::PanelWatch& w) {
  const std::string host = hostnameOr("the backup server");
  PanelStep out;
  out.result.URL = w.URL;
  out.result.Up = look.healthy;
  out.result.Detail = look.detail;
  st.LastCheck = utcSeconds(at);
  if (look.healthy) {
    st.LastOK = st.LastCheck;
    st.LastError.clear();
    // Kept before the clearing because the recovery mail quotes it. If that mail is refused, the
    // next healthy look still finds Alerted set but DownSince empty, and the text falls back to
    // kUnknownSince.
    const std::string since = st.DownSince;
    st.DownSince.clear();
    if (!st.Alerted.empty())
      out.mail = pendingMail{
          "up", base::Sprintf("[Kelvra %s] RESOLVED — the panel answers again", host),
          base::Sprintf("The panel %s answers again (checked %s from %s).\nThe outage was reported at %s; it began at %s.\n",
                        w.URL, st.LastCheck, host, st.Alerted, since.empty() ? std::string(kUnknownSince) : since)};
    return out;
  }
  st.LastError = look.detail;
  // The first failed look marks the start, and later ones leave it alone so that the length keeps
  // growing.
  if (st.DownSince.empty()) st.DownSince = st.LastCheck;
  auto start = base::ParseRFC3339(st.DownSince);
  // A stored start that does not parse would leave no length to compute, so the outage is counted
  // from this look and begins at zero.
  if (!start) {
    st.DownSince = st.LastCheck;
    start = at;
  }
  const base::Duration length = at.Sub(*start);
  out.result.DownFor = roundedToSecond(length).String();
  // The exact length is compared, not the rounded one. With a 10m limit, 10m0.4s sends the mail,
  // while 9m59.6s is shown as 10m0s and still waits for the next look.
  if (st.Alerted.empty() && length >= w.AfterDuration())
    out.mail = pendingMail{
        "down", base::Sprintf("[Kelvra %s] ALERT — the panel has not answered for %s", host, out.result.DownFor),
        base::Sprintf("The panel %s has not answered since %s (%s).\n\nLast answer: %s\nLast error:  %s\n\nThis mail "
                      "comes from the dead-man on the backup server %s, because the panel cannot report its own "
                      "outage. The next mail says when it answers again.\nRunbook: docs/dr-runbook.md\n",
                      w.URL, st.DownSince, out.result.DownFor, st.LastOK.empty() ? std::string(kUnknownSince) : st.LastOK,
                      look.detail, host)};
  return out;
}

std::string buildAlertMessage(std::string_view from, const std::vector<std::string>& to, std::string_view subject,
                              std::string_view body, base::Time date) {
  // A line break inside a value would start a header of its own, so CR and LF each become one
  // blank: "a\r\nBcc: x" turns into "a  Bcc: x", with two blanks.
  auto header = [](std::string_view v) {
    std::string s(v);
    for (char& ch : s)
      if (ch == '\r' || ch == '\n') ch = ' ';
    return s;
  };
  std::string m;
  m += "From: " + header(from) + "\r\n";
  m += "To: " + header(textfmt::Join(to, ", ")) + "\r\n";
  m += "Subject: " + header(subject) + "\r\n";
  // The quoted text is a layout built on Go's reference time, not a date; its parts must stay as
  // they are.
  m += "Date: " + date.Format("Mon, 02 Jan 2006 15:04:05 -0700") + "\r\n";
  // Tells automatic responders that no person wrote this mail, so that they do not reply to it.
  m += "Auto-Submitted: auto-generated\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += "\r\n";
  for (size_t i = 0; i < body.size(); i++) {
    // An existing CRLF is taken as a pair, otherwise its LF would be expanded again to "\r\r\n". A
    // bare LF becomes CRLF, and a final line without a break stays without one.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') {
      m += "\r\n";
      i++;
    } else if (body[i] == '\n') {
      m += "\r\n";
    } else {
      m += body[i];
    }
  }
  return m;
}

base::Error sendAlertMail(std::string_view subject, std::string_view body, const state::Mail& m) {
  // Incomplete settings are refused here, before the password file is read or the relay contacted.
  if (auto [field, msg] = m.Validate(); !field.empty()) return base::Errorf("%s: %s", field, msg);
  const std::string from = m.From.empty() ? "kelvra-deadman@" + hostnameOr("localhost") : m.From;
  const std::string security = m.RelaySecurity.empty() ? "starttls" : m.RelaySecurity;
  // A stored port wins. Without one, "tls" means 465 and the other modes 25.
  const int port = m.RelayPort != 0 ? static_cast<int>(m.RelayPort) : security == "tls" ? 465 : 25;
  smtp::Relay relay{.host = m.RelayHost, .port = port, .security = security, .helo = hostnameOr("localhost")};
  // Without a user there is no login, and the password file is not even opened.
  if (!m.RelayUser.empty()) {
    auto pw = base::ReadFile(paths::At(m.RelayPasswordFile));
    if (!pw) return base::Errorf("the relay password file cannot be read: %w", pw.error());
    relay.user = m.RelayUser;
    // Trimming drops the newline that editors leave at the end of the file; "  secret\n" logs in
    // as "secret".
    relay.password = watchTrimmed(*pw);
  }
  return smtp::Send(relay, {from, m.To, buildAlertMessage(from, m.To, subject, body, base::Time::Now())});
}

base::Result<PanelWatchResult> panelWatchConfigureWith(opreg::Ctx& ctx, const PanelWatchParams& p,
                                                       const PanelWatchSeams& seams) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto loaded = LoadBackupTarget();
  if (!loaded) return base::Fail(loaded.error());
  state::BackupTargetConfig c = *loaded;
  if (p.Off) {
    // Switching off drops the whole section, mail settings included, so a later watch has to name
    // them again.
    c.PanelWatch = {};
    if (base::Error err = SaveBackupTarget(c)) return base::Fail(err);
    if (base::Error err = applyTargetWith(ctx, c, true)) return base::Fail(err);
    // By now the watch is off, so trouble with the state file does not fail the operation.
    // Clearing the state keeps an old Alerted from causing a recovery mail under a later watch.
    if (auto st = LoadBackupTargetState()) {
      st->PanelWatch = {};
      (void)SaveBackupTargetState(*st);
    }
    ctx.Logf("the panel is no longer watched from here");
    return PanelWatchResult{};
  }
  // Starts from the stored section, so an empty parameter keeps its old value: passing After alone
  // changes just that.
  state::PanelWatch w = c.PanelWatch;
  if (std::string url = watchTrimmed(p.URL); !url.empty()) {
    if (!url.starts_with("https://") || url.find_first_of(" \t\r\n") != std::string::npos)
      return base::Fail(opreg::Fail("invalid_parameter", "url", base::Sprintf("the panel is watched over https, got %q", url)));
    w.URL = withoutTrailingSlashes(url);
  }
  if (std::string after = watchTrimmed(p.After); !after.empty()) {
    auto d = base::ParseDuration(after);
    // Both ends are allowed: 1m and 24h pass, 59s and 24h1m do not.
    if (!d || *d < base::Duration(base::Duration::Minute) || *d > base::Duration(24 * base::Duration::Hour))
      return base::Fail(opreg::Fail("invalid_parameter", "after",
                                    base::Sprintf("after is a duration between 1m and 24h (10m, 30m), got %q", after)));
    w.After = d->String();
  }
  if (std::string ca = watchTrimmed(p.CACert); ca == "-") {
    w.CACert.clear();
  } else if (!ca.empty()) {
    struct stat st{};
    // Only the file's presence is tested here. Whether it holds a certificate shows in the probe
    // after the save.
    if (::stat(paths::At(ca).c_str(), &st) != 0)
      return base::Fail(opreg::Fail("invalid_parameter", "ca_cert",
                                    base::Sprintf("cannot read %s: %v", ca, base::PathError("stat", ca, errno))));
    w.CACert = ca;
  }
  if (std::string to = watchTrimmed(p.MailTo); !to.empty()) {
    w.Mail.To.clear();
    for (std::string_view rest = to;;) {
      const size_t comma = rest.find(',');
      if (std::string e = watchTrimmed(rest.substr(0, comma)); !e.empty()) w.Mail.To.push_back(e);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (std::string v = watchTrimmed(p.MailFrom); !v.empty()) w.Mail.From = v;
  if (std::string v = watchTrimmed(p.RelayHost); !v.empty()) w.Mail.RelayHost = v;
  if (std::string v = watchTrimmed(p.RelayUser); !v.empty()) w.Mail.RelayUser = v;
  // Zero means not given, so a stored port can be replaced through this parameter but not reset to
  // the default.
  if (p.RelayPort != 0) w.Mail.RelayPort = p.RelayPort;
  if (!p.RelaySecurity.empty()) w.Mail.RelaySecurity = p.RelaySecurity;
  if (std::string v = watchTrimmed(p.RelayPasswordFile); !v.empty()) {
    // Cleaned before the prefix test, so that "/etc/kelvra/secrets/../node.yaml" becomes
    // "/etc/kelvra/node.yaml" and is refused. The prefix's final slash also refuses the directory
    // itself.
    const std::string cleaned = base::CleanPath(v);
    if (!cleaned.starts_with("/etc/kelvra/secrets/"))
      return base::Fail(opreg::Fail("invalid_parameter", "relay_password_file",
                                    base::Sprintf("the relay password file lives under %s/, got %q",
                                                  "/etc/kelvra/secrets", v)));
    w.Mail.RelayPasswordFile = cleaned;
  }
  // This and the mail validation run on the merged settings, so values stored earlier satisfy
  // them. Both come before the save; a refusal leaves the record as it was.
  if (w.URL.empty())
    return base::Fail(opreg::Fail("parameter_required", "url",
                                  "name the panel: kelvctl backup target watch --url https://panel.example.com"));
  if (auto [field, msg] = w.Mail.Validate(); !field.empty()) return base::Fail(opreg::Fail("invalid_parameter", field, msg));
  c.PanelWatch = w;
  if (base::Error err = SaveBackupTarget(c)) return base::Fail(err);
  if (base::Error err = applyTargetWith(ctx, c, true)) return base::Fail(err);
  // A panel that is down is reported in the result and does not fail the operation. The watch's
  // stored state is not touched by this look.
  const PanelLook look = seams.probe(w);
  PanelWatchResult r{.URL = w.URL, .Up = look.healthy, .Detail = look.detail};
  const std::string after = w.AfterDuration().String();
  if (p.Test) {
    const std::string subject = base::Sprintf("[Kelvra %s] TEST — the panel watch can mail", hostnameOr("backup server"));
    const std::string body = base::Sprintf(
        "This is a test of the panel watch on %s, asked for from the command line.\nIt watches %s and mails after %s "
        "without an answer.\n",
        hostnameOr("this machine"), w.URL, after);
    // The settings are already saved and applied at this point, so a refused test mail returns an
    // error but does not undo them.
    if (base::Error err = seams.send(subject, body, w.Mail))
      return base::Fail(opreg::Fail("mail_failed", "relay_host", base::Sprintf("the test mail was not accepted: %v", err)));
    r.MailSent = "test";
  }
  ctx.Logf("watching %s; a mail goes to %s after %s without an answer", w.URL, textfmt::Join(w.Mail.To, ", "), after);
  return r;
}

base::Result<PanelWatchResult> panelWatchCheckWith(opreg::Ctx&, const PanelWatchSeams& seams) {
  auto c = LoadBackupTarget();
  if (!c) return base::Fail(c.error());
  if (!c->PanelWatch.Enabled())
    return base::Fail(opreg::Fail("not_configured", "url",
                                  "the panel is not watched from here (kelvctl backup target watch --url …)"));
  auto st = LoadBackupTargetState();
  if (!st) return base::Fail(st.error());
  // Taken before the probe, so the stored times mark the start of a look, not the end of one that
  // ran into its limit.
  const base::Time at = seams.now().UTC();
  const PanelLook look = seams.probe(c->PanelWatch);
  PanelStep step = panelWatchStep(st->PanelWatch, at, look, c->PanelWatch);
  std::string mailError;
  if (step.mail) {
    // On a refusal Alerted stays as it was, so the next look owes the same kind of mail again.
    if (base::Error err = seams.send(step.mail->subject, step.mail->body, c->PanelWatch.Mail)) {
      mailError = textfmt::firstLine(err.Message());
      st->PanelWatch.MailError = mailError;
      step.result.MailError = mailError;
    } else {
      st->PanelWatch.MailError.clear();
      step.result.MailSent = step.mail->kind;
      // The down mail's time silences further down mails for this outage; an accepted up mail
      // clears it and so arms the alert for the next one.
      st->PanelWatch.Alerted = step.mail->kind == "down" ? utcSeconds(at) : "";
    }
  }
  step.result.State = st->PanelWatch;
  // Saved before the mail failure is returned. Otherwise the outage's start and the mail error
  // would be lost with each refused mail.
  if (base::Error err = SaveBackupTargetState(*st)) return base::Fail(err);
  if (!mailError.empty())
    return base::Fail(opreg::Fail("mail_failed", "relay_host", base::Sprintf("the alert mail was not accepted: %s", mailError)));
  return step.result;
}

base::Result<PanelWatchResult> panelWatchConfigure(opreg::Ctx& ctx, const PanelWatchParams& p) {
  return panelWatchConfigureWith(ctx, p, {});
}

base::Result<PanelWatchResult> panelWatchCheck(opreg::Ctx& ctx, const PanelWatchCheckParams&) {
  return panelWatchCheckWith(ctx, {});
}

std::string PanelWatchResult::Text() const {
  // An empty URL is what switching the watch off returns.
  if (URL.empty()) return "the panel is not watched from here";
  std::string t = Up ? base::Sprintf("panel %s answers", URL) : base::Sprintf("panel %s does NOT answer (%s)", URL, Detail);
  if (!Up && !DownFor.empty()) t += " for " + DownFor;
  if (MailSent == "up") t += "\nmail sent: the panel is back";
  if (MailSent == "down") t += "\nmail sent: the panel is down";
  if (MailSent == "test") t += "\ntest mail sent";
  if (!MailError.empty()) t += base::Sprintf("\nmail FAILED: %s (tried again at the next look)", MailError);
  return t;
}

// The CLI path of the first operation is also spelled out in the kelvctl hints of the error texts
// above, so change them together.
void registerPanelWatch() {
  opreg::Register<PanelWatchParams, PanelWatchResult>(
      {.Name = "backup.target.watch", .Summary = "Watch the panel from this backup server and mail when it is gone",
       .Method = "PUT", .Path = "/v1/backup/target/watch", .CLI = "backup target watch", .Mutates = true,
       .AIHidden = true},
      panelWatchConfigure);
  opreg::Register<PanelWatchCheckParams, PanelWatchResult>(
      {.Name = "backup.target.watch.check", .Summary = "Look at the panel once and mail if it has been gone too long",
       .Method = "POST", .Path = "/v1/backup/target/watch/check", .CLI = "backup target check-panel",
       .Mutates = true, .Unlocked = true, .AIHidden = true},
      panelWatchCheck);
}

}  // namespace kelvra::backup
