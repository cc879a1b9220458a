// The panel watch (the dead-man): from a machine outside the panel, one look
// a minute at the panel's health address, one alert mail through an SMTP
// relay once the panel has been silent for the set time, and one recovery
// mail when it answers again. Its settings are the backup-server record's
// `panel_watch` section, its state that of the state file.
//
// The check is an unlocked operation: it writes only the state file, whole,
// through the atomic writer; the watch operation runs under the node write
// lock. Nothing is shared in memory.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/backup_target.hpp"

namespace kelvra::backup {

struct PanelWatchParams {
  std::string URL, After, CACert, MailTo, MailFrom, RelayHost;
  int64_t RelayPort = 0;
  std::string RelaySecurity, RelayUser, RelayPasswordFile;
  bool Off = false, Test = false;
};
KV_RECORD(
    PanelWatchParams,
    KV_FIELD(URL, R"~(json:"url" cli:"url" doc:"The panel URL to watch (https; its /api/v1/health is asked)")~"),
    KV_FIELD(After, R"~(json:"after" cli:"after" doc:"How long the panel may be unreachable before the mail (default 10m)")~"),
    KV_FIELD(CACert,
             R"~(json:"ca_cert" cli:"ca-cert" doc:"PEM bundle to verify the panel's certificate with instead of the system store (\"-\" clears it)")~"),
    KV_FIELD(MailTo, R"~(json:"mail_to" cli:"mail-to" doc:"Recipients, comma-separated")~"),
    KV_FIELD(MailFrom, R"~(json:"mail_from" cli:"mail-from" doc:"Sender address (default kelvra-deadman@<this host>)")~"),
    KV_FIELD(RelayHost, R"~(json:"relay_host" cli:"relay-host" doc:"SMTP relay the mail is sent through")~"),
    KV_FIELD(RelayPort, R"~(json:"relay_port" cli:"relay-port" doc:"SMTP relay port (default 25, or 465 for tls)")~"),
    KV_FIELD(RelaySecurity,
             R"~(json:"relay_security" cli:"relay-security" enum:"none,starttls,tls" doc:"Transport security to the relay (default starttls; none only for a relay on a private network)")~"),
    KV_FIELD(RelayUser, R"~(json:"relay_user" cli:"relay-user" doc:"SMTP login, when the relay wants one")~"),
    KV_FIELD(RelayPasswordFile,
             R"~(json:"relay_password_file" cli:"relay-password-file" doc:"File (0600) holding the SMTP password")~"),
    KV_FIELD(Off, R"~(json:"off" cli:"off" doc:"Stop watching the panel")~"),
    KV_FIELD(Test, R"~(json:"test" cli:"test" doc:"Send a test mail through the configured relay now")~"));

struct PanelWatchCheckParams {};
KV_RECORD(PanelWatchCheckParams);

struct PanelWatchResult {
  std::string URL;
  bool Up = false;
  std::string Detail, DownFor, MailSent, MailError;
  state::PanelWatchState State;

  std::string Text() const;
};
KV_RECORD(PanelWatchResult, KV_FIELD(URL, R"(json:"url")"), KV_FIELD(Up, R"(json:"up")"),
          KV_FIELD(Detail, R"(json:"detail")"), KV_FIELD(DownFor, R"(json:"down_for,omitempty")"),
          KV_FIELD(MailSent, R"(json:"mail_sent,omitempty")"), KV_FIELD(MailError, R"(json:"mail_error,omitempty")"),
          KV_FIELD(State, R"(json:"state")"));

// A mail one look decided to send: "down" (the alert) or "up" (the recovery).
struct pendingMail {
  std::string kind, subject, body;
};

struct PanelLook {
  bool healthy = false;
  std::string detail;
};
// One look at <url>/api/v1/health, 15 s at most (10 s of it to connect);
// never an error, only its outcome.
PanelLook probePanel(const state::PanelWatch& w);
// Tests only: the look's limit in all (the connect limit no longer than
// it), restored with 0.
void SetPanelProbeLimitForTesting(std::chrono::milliseconds limit);

struct PanelStep {
  PanelWatchResult result;
  std::optional<pendingMail> mail;
};
// The state after one look at `at`, and the mail that look owes.
PanelStep panelWatchStep(state::PanelWatchState& st, base::Time at, const PanelLook& look,
                         const state::PanelWatch& w);

// The message text: headers with CRLF, line breaks in them made blanks, the
// date in the numeric-zone form, no Message-ID; the body with CRLF endings.
std::string buildAlertMessage(std::string_view from, const std::vector<std::string>& to, std::string_view subject,
                              std::string_view body, base::Time date);
// Sends through the relay of the settings.
base::Error sendAlertMail(std::string_view subject, std::string_view body, const state::Mail& m);

// The machine-facing steps of the two operations.
struct PanelWatchSeams {
  std::function<PanelLook(const state::PanelWatch&)> probe = probePanel;
  std::function<base::Error(std::string_view, std::string_view, const state::Mail&)> send = sendAlertMail;
  std::function<base::Time()> now = [] { return base::Time::Now(); };
};

base::Result<PanelWatchResult> panelWatchConfigureWith(opreg::Ctx& ctx, const PanelWatchParams& p,
                                                       const PanelWatchSeams& seams);
base::Result<PanelWatchResult> panelWatchCheckWith(opreg::Ctx& ctx, const PanelWatchSeams& seams);
base::Result<PanelWatchResult> panelWatchConfigure(opreg::Ctx& ctx, const PanelWatchParams& p);
base::Result<PanelWatchResult> panelWatchCheck(opreg::Ctx& ctx, const PanelWatchCheckParams& p);

// backup.target.watch and backup.target.watch.check.
void registerPanelWatch();

}  // namespace kelvra::backup
