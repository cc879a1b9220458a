/*
 * Lists the node's services, acts on one of them, and schedules or cancels a reboot or shutdown.
 * The unit list comes from the node state and the live details from a single systemctl call;
 * servicesViewOf joins the two by unit name, and both the list operation and the action answer
 * with that view. The acting operations check everything first, starting with root, and call
 * systemctl or shutdown only when nothing was refused. Reboot and shutdown share nodePower and
 * differ only in the word and the flag they pass to it.
 */
#include "lifecycle/services.hpp"

#include <array>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/time.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "sys/unit_show.hpp"
#include "textfmt/text.hpp"

namespace kelvra::lifecycle {

using base::Sprintf;

namespace {

constexpr std::string_view kCancelCommand = "kelvctl node power cancel";

bool oneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  for (auto v : set)
    if (v == value) return true;
  return false;
}

std::string orUnknown(const std::string& s) { return s.empty() ? "unknown" : s; }

// Used in the default reason and in the warning, so neither names an empty actor.
std::string actorOr(const opreg::Ctx& ctx) { return ctx.Actor.empty() ? "an administrator" : ctx.Actor; }

// The last return stands for "disable", so a new action needs its own line here as well as in the
// check of nodeServiceAct.
std::string_view actionResult(std::string_view action) {
  if (action == "start") return "started";
  if (action == "stop") return "stopped";
  if (action == "restart") return "restarted";
  if (action == "reload") return "reloaded";
  if (action == "enable") return "enabled at boot";
  return "no longer starts at boot";
}

}  // namespace

std::map<std::string, unitDetail> unitDetails(const std::vector<std::string>& names) {
  // With no names, systemctl show would describe the manager itself instead of units, so the call
  // is skipped.
  if (names.empty()) return {};
  sys::Args args = {"show", "--property=Id", "--property=ActiveState", "--property=UnitFileState",
                    "--property=LoadState", "--property=StateChangeTimestamp"};
  args.insert(args.end(), names.begin(), names.end());
  sys::Captured r = sys::Output("systemctl", args);
  // A failed call that still printed something is parsed, so the units it did describe keep their
  // details.
  if (r.err && r.text.empty()) return {};
  std::map<std::string, unitDetail> details;
  for (auto& [id, props] : sys::parseUnitShow(r.text))
    details[id] = {.active = sys::propertyOf(props, "ActiveState"),
                   .enabled = sys::propertyOf(props, "UnitFileState"),
                   .since = parseSystemdTimestamp(sys::propertyOf(props, "StateChangeTimestamp")),
                   .loaded = sys::propertyOf(props, "LoadState") == "loaded"};
  return details;
}

std::string parseSystemdTimestamp(std::string_view text) {
  std::vector<std::string> words;
  // Splits at spaces and skips empty words, so a double space between two words does no harm.
  for (std::string_view rest = textfmt::TrimSpace(text); !rest.empty();) {
    size_t sp = rest.find(' ');
    if (sp != 0) words.emplace_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest = rest.substr(sp + 1);
  }
  constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  // Three words are day, date and time; a fourth is the zone. An empty text has no words and ends
  // here.
  if (words.size() < 3 || words.size() > 4) return "";
  if (std::find(kDays.begin(), kDays.end(), words[0]) == kDays.end()) return "";
  // The lengths admit only a form like 2025-03-04 and 10:20:30; a time with fractions of a second
  // is longer and gives an empty result.
  if (words[1].size() != 10 || words[2].size() != 8) return "";
  // Reads the wall time as if it were UTC. The real offset, if there is one to find, is worked out
  // below from this value.
  auto wall = base::ParseRFC3339(words[1] + "T" + words[2] + "Z");
  if (!wall) return "";
  if (words.size() == 4 && words[3] != "UTC") {
    // The local zone's abbreviation keeps the local offset of that moment
    // (tried at the wall time and an offset away, across a change of rules).
    base::Time local = wall->Local();
    // In Berlin, "Sun 2025-03-30 01:30:00 CET" needs both rounds. 01:30 UTC is already summer time
    // there, so the first guess takes off two hours and lands on 00:30 CET, which is not the wall
    // time. The second takes off that guess's one hour and reads 01:30 CET.
    for (int i = 0; i < 2; ++i) {
      base::Time guess = base::Time::Unix(wall->Unix() - local.OffsetSeconds()).Local();
      // A guess counts only if it has the zone name of the text and shows the same wall time;
      // otherwise its offset feeds the next round.
      if (guess.ZoneName() == words[3] && guess.Unix() + guess.OffsetSeconds() == wall->Unix())
        return guess.RFC3339();
      local = guess;
    }
  }
  return wall->RFC3339();
}

NodeServicesView servicesViewOf(const state::NodeState& node, const std::map<std::string, unitDetail>& details) {
  NodeServicesView view;
  // A unit without details gets an empty unitDetail: its states read "unknown", and it counts as
  // neither installed, running nor down.
  auto detailOf = [&](const std::string& unit) {
    auto it = details.find(unit);
    return it == details.end() ? unitDetail{} : it->second;
  };
  for (auto& u : state::ServiceUnits(node)) {
    unitDetail d = detailOf(u.Unit);
    // A unit that is still "activating" counts as running, so a slow start is not reported as
    // down.
    NodeServiceView row{.Unit = u.Unit, .Description = u.Description, .Role = u.Role,
                        .Active = orUnknown(d.active), .Running = oneOf(d.active, {"active", "activating"}),
                        .Enabled = orUnknown(d.enabled),
                        .AtBoot = oneOf(d.enabled, {"enabled", "enabled-runtime", "static"}), .Since = d.since,
                        .Installed = d.loaded, .Protected = u.Protected};
    // With ssh started by its socket, the service itself may well be disabled, and the socket
    // decides what happens at boot. Only the boot columns change: an idle ssh still shows its own
    // state and is counted as down if it is not running.
    if (u.Unit == "ssh") {
      unitDetail socket = detailOf("ssh.socket");
      if (socket.loaded && oneOf(socket.enabled, {"enabled", "enabled-runtime"})) {
        row.Enabled = socket.enabled + " (ssh.socket)";
        row.AtBoot = true;
      }
    }
    // Units that are not installed are left out of the count, though they keep their row.
    if (row.Installed && !row.Running) ++view.Down;
    view.Services.push_back(std::move(row));
  }
  return view;
}

NodeServicesView servicesView(const state::NodeState& node) {
  std::vector<std::string> names;
  for (auto& u : state::ServiceUnits(node)) names.push_back(u.Unit);
  // The socket gets no row of its own; it is asked for only because servicesViewOf needs it for
  // the ssh row.
  names.push_back("ssh.socket");
  return servicesViewOf(node, unitDetails(names));
}

std::string NodeServicesView::Text() const {
  if (Services.empty()) return "this node manages no services";
  std::string out = Sprintf("%-16s %-10s %-10s %s\n", "UNIT", "STATE", "AT BOOT", "WHAT IT IS");
  for (auto& s : Services)
    out += Sprintf("%-16s %-10s %-10s %s\n", s.Unit, s.Installed ? s.Active : "absent", s.Enabled, s.Description);
  if (Down > 0) out += Sprintf("\n%d service(s) are not running\n", Down);
  // Removes the last line break. The text ends in one either way, after a table row or after the
  // line with the count.
  out.pop_back();
  return out;
}

std::string NodePowerView::Text() const {
  if (Cancelled) return "the scheduled reboot or shutdown was cancelled";
  std::string out = Sprintf("%s scheduled for %s", Action, At);
  if (!Reason.empty()) out += Sprintf("\n%-14s%s", "reason", Reason);
  if (!Cancel.empty()) out += Sprintf("\n%-14s%s", "cancel with", Cancel);
  return out;
}

base::Result<NodeServicesView> nodeServiceList(opreg::Ctx&, const NodeServiceListParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return servicesView(*node);
}

// The order of the checks decides which refusal the caller sees: unknown unit, unknown action,
// protected unit, then unit not installed. Nothing has been changed when one of them is returned.
base::Result<NodeServicesView> nodeServiceAct(opreg::Ctx& ctx, const NodeServiceActParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  std::string unit(textfmt::TrimSpace(p.Unit));
  auto found = state::FindServiceUnit(*node, unit);
  if (!found)
    return base::Fail(opreg::Fail(
        "not_found", "unit",
        Sprintf("%q is not a service this node manages; `kelvctl node service list` names the ones it does", unit)));
  std::string action(textfmt::TrimSpace(p.Action));
  if (!oneOf(action, {"start", "stop", "restart", "reload", "enable", "disable"}))
    return base::Fail(opreg::Fail(
        "invalid_parameter", "action",
        Sprintf("action is one of start, stop, restart, reload, enable or disable; got %q", p.Action)));
  // Protected holds the reason as text, and an empty one means the unit is not protected. Start,
  // restart, reload and enable stay allowed on a protected unit.
  if ((action == "stop" || action == "disable") && !found->Protected.empty())
    return base::Fail(opreg::Fail("forbidden", "action",
                                  Sprintf("%s cannot be %s through the API: %s", unit,
                                          action == "stop" ? "stopped" : "disabled", found->Protected)));
  if (!sys::UnitExists(unit))
    return base::Fail(opreg::Fail("not_found", "unit",
                                  Sprintf("%s is a service of this node's roles but it is not installed on the "
                                          "machine; `kelvctl reconcile` installs what the roles need",
                                          unit)));
  if (base::Error err = sys::Systemctl({action, unit}))
    return base::Fail(opreg::Fail("conflict", "unit", Sprintf("systemd refused to %s %s: %v", action, unit, err)));
  ctx.Logf("%s: %s", unit, actionResult(action));
  // Reads the states again after the action, so the answer and the warnings below show what it led
  // to.
  NodeServicesView view = servicesView(*node);
  for (auto& row : view.Services) {
    // Looks only at the unit acted on, and only if it is not running. That is worth a warning
    // because a service can exit soon after systemctl has reported success.
    if (row.Unit != unit || row.Running) continue;
    if (action == "start" || action == "restart")
      ctx.Warnf("warning: %s is %s after the %s — read its journal with `journalctl -xeu %s`", unit, row.Active,
                action, unit);
    else if (action == "enable")
      ctx.Warnf("warning: %s will start at the next boot but is not running now; start it as well if that is "
                "what you meant",
                unit);
  }
  return view;
}

base::Error confirmHostname(const state::NodeState& node, std::string_view confirm, std::string_view action) {
  std::string host(textfmt::TrimSpace(node.Hostname));
  if (host.empty()) host = std::string(textfmt::TrimSpace(sys::Output("hostname", {"-f"}).text));
  // The test for an empty host matters: if no name can be found, an empty confirmation would
  // otherwise match it.
  if (!host.empty() && base::ascii::EqualFold(textfmt::TrimSpace(confirm), host)) return nullptr;
  return opreg::Fail("parameter_required", "confirm",
                     Sprintf("a %s stops every website, mailbox and database on this machine. Confirm it by "
                             "naming the node: --confirm %s",
                             action, host));
}

base::Result<NodePowerView> nodePower(opreg::Ctx& ctx, const NodePowerParams& p, std::string_view action,
                                      std::string_view flag) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (base::Error err = confirmHostname(*node, p.Confirm, action)) return base::Fail(err);
  std::string reason(textfmt::TrimSpace(p.Reason));
  // With the actor "cli", a blank reason becomes "requested by cli".
  if (reason.empty()) reason = "requested by " + actorOr(ctx);
  // The text was trimmed before, so a line break at either end is dropped and only one inside the
  // reason is refused.
  if (reason.find_first_of("\r\n") != std::string::npos)
    return base::Fail(opreg::Fail("invalid_parameter", "reason", "the reason is one line"));
  NodePowerView view{.Action = std::string(action), .Reason = reason};
  base::Time now = base::Time::Now().UTC();
  if (p.Now) {
    view.At = now.RFC3339();
  } else {
    // Matches the "+1" passed to shutdown below: asked at 10:20:30, the view says 10:21:30. The
    // cancel command is given only here, since an immediate action leaves no time for it.
    view.At = now.Add(base::Duration::Seconds(60)).RFC3339();
    view.Cancel = kCancelCommand;
  }
  // The last argument is the message shutdown sends to the people logged in.
  if (base::Error err = sys::RunQ("shutdown", {std::string(flag), p.Now ? "now" : "+1", "Kelvra: " + reason}))
    return base::Fail(base::Errorf("scheduling the %s failed: %w", action, err));
  if (p.Now) ctx.Logf("%s now", action);
  else ctx.Logf("%s in %d minute; cancel with `%s`", action, 1, kCancelCommand);
  ctx.Warnf("warning: this node will stop answering — %s was asked for by %s", action, actorOr(ctx));
  return view;
}

base::Result<NodePowerView> nodePowerReboot(opreg::Ctx& ctx, const NodePowerParams& p) {
  return nodePower(ctx, p, "reboot", "-r");
}

base::Result<NodePowerView> nodePowerShutdown(opreg::Ctx& ctx, const NodePowerParams& p) {
  return nodePower(ctx, p, "shutdown", "-h");
}

base::Result<NodePowerView> nodePowerCancel(opreg::Ctx& ctx, const NodePowerCancelParams&) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // An error from `shutdown -c` is taken to mean that nothing was scheduled. It changes the log
  // line only, so cancelling twice succeeds both times.
  if (sys::RunQ("shutdown", {"-c"})) ctx.Logf("nothing was scheduled");
  else ctx.Logf("the scheduled reboot or shutdown was cancelled");
  return NodePowerView{.Action = "cancel", .Cancelled = true};
}

// Reboot and shutdown are also marked Destructive; cancelling and acting on a service are marked
// Mutates only.
void registerServices() {
  opreg::Register<NodeServiceListParams, NodeServicesView>(
      {.Name = "node.service.list", .Summary = "List the node's services and what they are doing", .Method = "GET",
       .Path = "/v1/node/services", .CLI = "node service list"},
      nodeServiceList);
  opreg::Register<NodeServiceActParams, NodeServicesView>(
      {.Name = "node.service.act", .Summary = "Start, stop, restart, reload, enable or disable a service",
       .Method = "POST", .Path = "/v1/node/services", .CLI = "node service", .Mutates = true, .AIHidden = true},
      nodeServiceAct);
  opreg::Register<NodePowerParams, NodePowerView>(
      {.Name = "node.power.reboot", .Summary = "Reboot the node, gracefully", .Method = "POST",
       .Path = "/v1/node/power/reboot", .CLI = "node power reboot", .Mutates = true, .Destructive = true,
       .AIHidden = true},
      nodePowerReboot);
  opreg::Register<NodePowerParams, NodePowerView>(
      {.Name = "node.power.shutdown", .Summary = "Shut the node down, gracefully", .Method = "POST",
       .Path = "/v1/node/power/shutdown", .CLI = "node power shutdown", .Mutates = true, .Destructive = true,
       .AIHidden = true},
      nodePowerShutdown);
  opreg::Register<NodePowerCancelParams, NodePowerView>(
      {.Name = "node.power.cancel", .Summary = "Call off a scheduled reboot or shutdown", .Method = "POST",
       .Path = "/v1/node/power/cancel", .CLI = "node power cancel", .Mutates = true, .AIHidden = true},
      nodePowerCancel);
}

}  // namespace kelvra::lifecycle
