/*
 * Reads the panel watch's settings and judges its mail section before use, changing nothing in the
 * records. Mail::Validate goes through the settings in a fixed order and stops at the first
 * unusable one, naming it by its YAML key; AfterDuration falls back to a default instead of
 * reporting an error.
 */
#include "state/backup_target.hpp"

#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "state/tables.hpp"

namespace kelvra::state {

namespace {

bool mailAddress(const std::string& s) { return re2::RE2::FullMatch(s, Patterns().NotifyEmail); }

}  // namespace

bool PanelWatch::Enabled() const { return !base::ascii::TrimSpace(URL).empty(); }

base::Duration PanelWatch::AfterDuration() const {
  auto d = base::ParseDuration(base::ascii::TrimSpace(After));
  // A text that parses but makes no sense as a wait, such as "-5m", gets the default too.
  if (!d || d->ns <= 0) return base::Duration(10 * base::Duration::Minute);
  return *d;
}

std::pair<std::string, std::string> Mail::Validate() const {
  if (To.empty()) return {"mail_to", "an alert needs at least one recipient"};
  for (const std::string& to : To)
    if (!mailAddress(to)) return {"mail_to", base::Sprintf("%q is not a mail address", to)};
  if (!From.empty() && !mailAddress(From)) return {"mail_from", base::Sprintf("%q is not a mail address", From)};
  if (base::ascii::TrimSpace(RelayHost).empty()) return {"relay_host", "an alert needs a relay to send through"};
  // Searched untrimmed, so a blank at either end of the host is refused too.
  if (RelayHost.find_first_of(" /\t\r\n") != std::string::npos)
    return {"relay_host", base::Sprintf("%q is not a host name", RelayHost)};
  // 0 passes, being the unset value.
  if (RelayPort < 0 || RelayPort > 65535) return {"relay_port", base::Sprintf("%d is not a port", RelayPort)};
  if (!RelaySecurity.empty() && RelaySecurity != "none" && RelaySecurity != "starttls" && RelaySecurity != "tls")
    return {"relay_security", base::Sprintf("%q is none, starttls or tls", RelaySecurity)};
  return {};
}

}  // namespace kelvra::state
