/*
 * Sorts apt's planned package changes into this platform's deliveries, OS changes and refusals,
 * and keeps the preference file that favours the platform's own component builds. splitByDelivery
 * passes each change to classifyChange, which gets apt's version table through policyReader and
 * compares its origins with the node's package source. The pin half works through files:
 * ensureComponentPin reads the rollback pin from disk, so a new one has to be written first, as
 * applyRollbackPin does.
 */
#include "update/origins.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/tables.hpp"
#include "sys/files.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "update/lines.hpp"
#include "update/repo.hpp"

namespace kelvra::update {

// The header is also the mark of ownership: ensureComponentPin rewrites or removes an existing
// file only if it begins with all 68 bytes. With another header, files already written would count
// as foreign.
static_assert(kComponentPinHeader.size() == 68);

std::string componentPinPath() { return paths::At("/etc/apt/preferences.d/kelvra-components.pref"); }

// With no packages the "Package:" line would name nothing, so ensureComponentPin calls this with
// at least one. A priority above 1000 lets apt install the channel's build even where that is a
// downgrade.
std::string componentPinText(const std::vector<std::string>& packages, std::string_view channel) {
  std::string out(kComponentPinHeader);
  out +=
      "\n#\n"
      "# The components Kelvra builds itself are published under the distribution's\n"
      "# own package name, so Ubuntu's build of the same name sits beside ours in\n"
      "# apt. This holds the server on the Kelvra channel for those packages: without\n"
      "# it apt resolves the tie on version number and a higher distribution version\n"
      "# takes the server off the build that carries our patch.\n"
      "#\n"
      "# Removed by kelvctl when this server has no Kelvra package source.\n"
      "Package:";
  for (const auto& p : packages) out += " " + p;
  out += "\nPin: release n=" + std::string(channel) + "\nPin-Priority: 1001\n";
  return out;
}

// Components held by a rollback are left out so that the two preference files don't both claim
// them.
std::vector<std::string> componentPinPackages(const std::vector<PinEntry>& rollback) {
  std::vector<std::string> out;
  for (const auto& name : state::DeliveredComponentPackages())
    if (std::none_of(rollback.begin(), rollback.end(), [&](const PinEntry& e) { return e.Package == name; }))
      out.push_back(name);
  return out;
}

base::Error ensureComponentPin(const opreg::Ctx* ctx, const state::NodeState& node) {
  auto rollback = readPin();
  if (!rollback) return rollback.error();
  if (rollback->Foreign) {
    opreg::Warnf(ctx,
                 "[kelvra] warning: %s was not written by kelvctl \xE2\x80\x94 leaving the component pin unwritten "
                 "so two policies cannot claim one package\n",
                 pinPath());
    return {};
  }
  const std::vector<std::string> packages = componentPinPackages(rollback->Entries);
  const std::string path = componentPinPath();
  auto current = base::ReadFile(path);
  // An empty file fails this test too, so it counts as foreign and stays.
  if (current && !current->starts_with(kComponentPinHeader)) {
    opreg::Warnf(ctx,
                 "[kelvra] warning: %s was not written by kelvctl \xE2\x80\x94 leaving it alone; the component pin "
                 "is not in force on this server\n",
                 path);
    return {};
  }
  // Only a missing file goes on from here. After another read error it is unknown whose file it
  // is, so it is neither overwritten nor removed.
  if (!current && !base::Is(current.error(), base::ErrNotExist())) return current.error();
  if (!node.Updates.RepoURL().empty() && !packages.empty()) {
    const std::string channel = node.Updates.ChannelName();
    sys::ChangeResult r = sys::WriteFileIfChanged(path, componentPinText(packages, channel), 0644);
    if (r.err) return r.err;
    if (r.changed)
      opreg::Logf(ctx, "apt now prefers Kelvra's own build for %d component package(s) on channel %s",
                  static_cast<int>(packages.size()), channel);
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  return {};
}

base::Error applyRollbackPin(const opreg::Ctx* ctx, const state::NodeState& node,
                             const std::vector<PinEntry>& entries) {
  // ensureComponentPin reads these entries back from disk, so they are written first. If it then
  // fails, the new rollback pin is already in place.
  if (auto err = writePin(entries)) return err;
  return ensureComponentPin(ctx, node);
}

namespace {

// "-10" passes, while "-" and "3.4-1" don't, which keeps a line such as "Installed: 3.4-1" from
// being read as a version row.
bool isPriority(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lowerHostPort(std::string_view url) {
  auto a = parseURLAuthority(url);
  return a ? base::ascii::ToLower(a->HostPort()) : std::string();
}

}  // namespace

aptPolicy parseAptPolicy(std::string_view output) {
  aptPolicy out;
  std::vector<policyOrigin>* current = nullptr;
  for (std::string_view line : splitAt(output, "\n")) {
    if (base::ascii::TrimSpace(line).empty()) continue;
    // Headings, apt's "N:" messages and tab-indented lines end the current version, so origins
    // after them aren't credited to the version above.
    if (line.front() != ' ') {
      current = nullptr;
      continue;
    }
    const std::vector<std::string> w = textfmt::fields(line);
    // "[*** ]<version> <priority>" and nothing after it
    std::string_view version;
    if (w.size() == 3 && w[0] == "***" && isPriority(w[2]))
      version = w[1];
    else if (w.size() == 2 && isPriority(w[1]))
      version = w[0];
    if (!version.empty()) {
      // The entry is made before an origin is seen. A version known only from the dpkg status file
      // thus has an empty list, which classifyChange tells apart from a version that isn't listed.
      current = &out[std::string(version)];
      continue;
    }
    // "<priority> <url> [<suite>/<component> ...]"
    if (!current || w.size() < 2 || !isPriority(w[0]) || w[1].find("://") == std::string::npos) continue;
    std::string host = lowerHostPort(w[1]);
    if (host.empty()) continue;
    std::string suite = w.size() > 2 ? w[2].substr(0, w[2].find('/')) : std::string();
    current->push_back({std::move(host), std::move(suite)});
  }
  return out;
}

base::Result<aptPolicy> aptPolicyOrigins(const std::string& package) {
  sys::Captured out = sys::Output("apt-cache", {"policy", package});
  if (out.err) return base::Fail(base::Errorf("apt-cache policy %s: %w", package, out.err));
  return parseAptPolicy(out.text);
}

std::function<base::Result<aptPolicy>(const std::string&)>& policyReader() {
  static std::function<base::Result<aptPolicy>(const std::string&)> reader = aptPolicyOrigins;
  return reader;
}

// A missing URL and one without a readable host both give an empty text, which classifyChange
// takes as no source.
std::string ownRepoHost(const state::NodeState* node) {
  if (!node) return "";
  const std::string url = node->Updates.RepoURL();
  return url.empty() ? std::string() : lowerHostPort(url);
}

base::Result<bool> classifyChange(const state::NodeState& node, const aptChange& change) {
  const std::string& name = change.Name;
  const std::string& to = change.To;
  // The name alone settles this, before the source or apt is consulted.
  if (name.starts_with("kelvra-")) return true;
  const bool delivered = state::IsDeliveredComponentPackage(name);
  const std::string own = ownRepoHost(&node);
  if (own.empty()) {
    if (!delivered) return false;
    return base::Fail(base::Errorf(
        "%s %s: this server has no package source, so it cannot tell whether this is the build this platform "
        "signed \xE2\x80\x94 refusing rather than guessing",
        name, to));
  }
  auto policy = policyReader()(name);
  if (!policy)
    return base::Fail(base::Errorf("%s %s: could not read where this comes from: %w", name, to, policy.error()));
  auto it = policy->find(to);
  if (it == policy->end())
    return base::Fail(base::Errorf(
        "apt has no policy entry for %s %s, so this server cannot tell whether it comes from its Kelvra package "
        "source \xE2\x80\x94 refusing rather than guessing",
        name, to));
  if (it->second.empty())
    return base::Fail(base::Errorf(
        "%s %s is in the plan but published by no repository apt knows \xE2\x80\x94 refusing rather than guessing "
        "where it came from",
        name, to));
  // Origins keep apt's order, and the first one on a release-channel suite settles a delivered
  // component: archive then own host gives true, look-alike then own host a refusal.
  for (const auto& origin : it->second) {
    if (!node.Updates.ReleaseChannelSuite(origin.Suite)) continue;
    if (origin.Host == own) {
      if (delivered) return true;
      return base::Fail(base::Errorf(
          "%s %s is served from this server's own Kelvra channel (%s) and is not a package this platform "
          "delivers, so no signed manifest exists for it \xE2\x80\x94 refusing",
          name, to, origin.Suite));
    }
    if (delivered)
      return base::Fail(base::Errorf(
          "%s %s is offered as channel %s by %s, which is not this server's package source (%s) \xE2\x80\x94 "
          "refusing a look-alike of a component this platform builds",
          name, to, origin.Suite, origin.Host, own));
  }
  // Delivered components get here too: proftpd-core offered only from bookworm is an OS change.
  return false;
}

// A refusal doesn't stop the loop, so the caller sees them all. A refused change is in neither of
// the other lists, so Refusals has to be read as well.
DeliverySplit splitByDelivery(const state::NodeState& node, const std::vector<aptChange>& changes) {
  DeliverySplit split;
  for (const auto& c : changes) {
    auto own = classifyChange(node, c);
    if (!own)
      split.Refusals.push_back(own.error().Message());
    else
      (*own ? split.Deliveries : split.OS).push_back(c);
  }
  return split;
}

}  // namespace kelvra::update
