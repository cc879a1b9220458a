#include "ca/certs.hpp"

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/namefold.hpp"
#include "ca/ca.hpp"
#include "ca/files.hpp"
#include "state/serial.hpp"

namespace kelvra::ca {

const base::Error ErrNoCertificate = base::New("this authority has no certificate on record for that node");
const base::Error ErrSelfRevoke = base::New("a caller may not revoke the certificate it is presenting");

namespace {

using base::ascii::ToLower;

// Unicode simple case folding is approximated by ASCII folding: the names
// compared here are host names.
}  // namespace

std::string Generation(std::vector<std::string> serials) {
  std::sort(serials.begin(), serials.end());
  std::string joined;
  for (size_t i = 0; i < serials.size(); ++i) {
    if (i) joined += '\n';
    joined += serials[i];
  }
  return HexLower(SHA256(joined)).substr(0, 16);
}

bool pruneCerts(certTable& table, base::Time now) {
  bool removed = false;
  for (auto it = table.begin(); it != table.end();) {
    if (it->second.NotAfter.Add(base::Duration(24 * base::Duration::Hour)).Before(now)) {
      it = table.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

bool retired(const certRecord& rec, base::Time now) {
  return rec.RevokedAt || (rec.SupersededAt && !rec.SupersededAt->After(now));
}

Revocation revocationOf(const std::string& serial, const certRecord& rec, base::Time now) {
  Revocation r;
  r.Serial = serial;
  r.CommonName = rec.CommonName;
  r.OU = rec.OU;
  r.Reason = rec.Reason;
  if (rec.RevokedAt) r.RevokedAt = *rec.RevokedAt;
  r.RevokedBy = rec.RevokedBy;
  r.NotAfter = rec.NotAfter;
  if (!rec.RevokedAt && retired(rec, now)) {
    r.Reason = base::Sprintf("superseded by the renewed certificate %s", rec.SupersededBy);
    r.RevokedAt = *rec.SupersededAt;
    r.RevokedBy = rec.CommonName;
  }
  return r;
}

base::Result<certTable> CA::readCerts() const {
  auto text = ReadFile(certsPath());
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist())) return certTable{};
    return base::Fail(text.error());
  }
  certTable table;
  if (auto r = base::UnmarshalJSON(*text, table); !r) return base::Fail(base::Errorf("%s: %w", certsPath(), r.error()));
  return table;
}

base::Result<void> CA::writeCerts(const certTable& table) const {
  std::string data = base::ToJSON(table, {.indent = 2}) + "\n";
  return WriteFileVia(certsPath() + ".tmp", certsPath(), data, 0600);
}

base::Result<void> CA::withCerts(const std::function<base::Result<bool>(certTable&)>& change) const {
  auto lock = FileLock::Acquire(dir_ + "/certs.lock");
  if (!lock) return base::Fail(lock.error());
  auto table = readCerts();
  if (!table) return base::Fail(table.error());
  auto changed = change(*table);
  if (!changed) return base::Fail(changed.error());
  bool pruned = pruneCerts(*table, clock().UTC());
  if (*changed || pruned) return writeCerts(*table);
  return base::Ok();
}

base::Result<void> CA::record(std::string_view der) const {
  auto cert = Certificate::FromDER(der);
  if (!cert) return base::Fail(cert.error());
  Names n = cert->GetNames();
  std::string serial = state::NormaliseSerial(cert->SerialHex());
  certRecord rec;
  rec.CommonName = n.common_name;
  rec.OU = n.units.empty() ? "admin" : n.units[0];
  rec.NotBefore = base::Time::Unix(cert->NotBefore());
  rec.NotAfter = base::Time::Unix(cert->NotAfter());
  return withCerts([&](certTable& table) -> base::Result<bool> {
    auto it = table.find(serial);
    if (it != table.end()) {  // re-recording never lifts a revocation
      rec.RevokedAt = it->second.RevokedAt;
      rec.Reason = it->second.Reason;
      rec.RevokedBy = it->second.RevokedBy;
      rec.SupersededBy = it->second.SupersededBy;
      rec.SupersededAt = it->second.SupersededAt;
    }
    table[serial] = rec;
    return true;
  });
}

base::Result<std::vector<Revocation>> CA::Revoke(std::string node, std::string serial, std::string common_name,
                                                 std::string reason, std::string actor,
                                                 std::string presenting) const {
  node = ToLower(base::ascii::Trimmed(node));
  common_name = ToLower(base::ascii::Trimmed(common_name));
  serial = state::NormaliseSerial(serial);
  if (node.empty() && common_name.empty() && serial == "0")
    return base::Fail(base::Errorf("name a node, a common name or a serial to revoke"));
  if (node.find_first_of(". \t") != std::string::npos || hasControl(node))
    return base::Fail(base::Errorf("node name %q must be a single label without dots", node));
  if (hasControl(common_name))
    return base::Fail(base::Errorf("common name %q holds control characters", common_name));
  reason = base::ascii::Trimmed(reason);
  if (reason.empty()) return base::Fail(base::Errorf("a revocation needs a reason: it is what the next operator reads"));
  actor = base::ascii::Trimmed(actor);
  if (actor.empty()) actor = "unknown";
  presenting = state::NormaliseSerial(presenting);
  base::Time now = clock().UTC();

  std::vector<Revocation> out;
  auto r = withCerts([&](certTable& table) -> base::Result<bool> {
    out.clear();
    std::set<std::string> targets;
    if (serial != "0") targets.insert(serial);
    std::string machine_name;  // a common name of the machine the node matched
    if (!common_name.empty()) {
      for (auto& [key, rec] : table)
        if (base::ascii::EqualFold(rec.CommonName, common_name)) targets.insert(key);
    } else if (!node.empty()) {
      std::set<std::string> names;
      std::vector<std::string> keys;
      for (auto& [key, rec] : table) {
        if (firstLabel(rec.CommonName) != node) continue;
        names.insert(ToLower(rec.CommonName));
        keys.push_back(key);
        if (machine_name.empty()) machine_name = rec.CommonName;
      }
      if (names.size() > 1) {
        std::string joined;
        for (auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
        return base::Fail(base::Errorf("%q is the first label of %d machines (%s); name the one you mean with --cn",
                                       node, static_cast<int>(names.size()), joined));
      }
      targets.insert(keys.begin(), keys.end());
    }
    if (targets.empty()) {
      std::string named = common_name.empty() ? node : common_name;
      return base::Fail(base::Errorf("%w: %q; revoke it by serial instead (kelvctl ca revoke --serial <hex> --reason ...)",
                                     ErrNoCertificate, named));
    }
    if (presenting != "0" && targets.count(presenting)) return base::Fail(ErrSelfRevoke);
    bool modified = false;
    for (auto& t : targets) {
      auto it = table.find(t);
      if (it == table.end()) {
        certRecord rec;
        rec.CommonName = !common_name.empty() ? common_name
                         : !machine_name.empty() ? machine_name
                         : !node.empty()         ? node
                                                 : "unknown";
        rec.OU = "unknown";
        rec.NotBefore = now;
        rec.NotAfter = now.Add(base::Duration(90 * 24 * base::Duration::Hour));
        it = table.emplace(t, rec).first;
        modified = true;
      }
      if (!it->second.RevokedAt) {
        it->second.RevokedAt = now;
        it->second.Reason = reason;
        it->second.RevokedBy = actor;
        modified = true;
      }
      out.push_back(revocationOf(t, it->second, now));
    }
    return modified;
  });
  if (!r) return base::Fail(r.error());
  std::sort(out.begin(), out.end(), [](const Revocation& a, const Revocation& b) { return a.Serial < b.Serial; });
  return out;
}

std::pair<bool, Revocation> CA::IsRevoked(std::string_view serial_text) const {
  std::string serial = state::NormaliseSerial(serial_text);
  std::pair<bool, Revocation> out{false, {}};
  const base::Time now = clock().UTC();
  auto r = withCerts([&](certTable& table) -> base::Result<bool> {
    auto it = table.find(serial);
    if (it != table.end() && retired(it->second, now)) out = {true, revocationOf(serial, it->second, now)};
    return false;
  });
  if (!r) {
    std::string line = base::Sprintf("[kelvra] could not read %s: %v — treating the certificate as revoked\n",
                                     certsPath(), r.error());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    Revocation rev;
    rev.Serial = serial;
    rev.Reason = "the revocation ledger could not be read";
    return {true, rev};
  }
  return out;
}

base::Result<ca::Denylist> CA::Denylist() const {
  ca::Denylist list;
  list.GeneratedAt = clock().UTC();
  auto r = withCerts([&](certTable& table) -> base::Result<bool> {
    for (auto& [key, rec] : table) {
      if (!retired(rec, list.GeneratedAt)) continue;
      list.Serials.push_back(key);
      list.Records.push_back(revocationOf(key, rec, list.GeneratedAt));
    }
    return false;
  });
  if (!r) return base::Fail(r.error());
  // The table iterates in byte order already; sorted again for clarity of contract.
  std::sort(list.Serials.begin(), list.Serials.end());
  std::sort(list.Records.begin(), list.Records.end(),
            [](const Revocation& a, const Revocation& b) { return a.Serial < b.Serial; });
  list.Generation = Generation(list.Serials);
  return list;
}

base::Result<std::vector<Revocation>> CA::Issued() const {
  std::vector<Revocation> out;
  const base::Time now = clock().UTC();
  auto r = withCerts([&](certTable& table) -> base::Result<bool> {
    for (auto& [key, rec] : table) out.push_back(revocationOf(key, rec, now));
    return false;
  });
  if (!r) return base::Fail(r.error());
  std::stable_sort(out.begin(), out.end(),
                   [](const Revocation& a, const Revocation& b) { return b.NotAfter.Before(a.NotAfter); });
  return out;
}

base::Result<void> CA::HolderFree(const std::string& common_name, const std::string& role) const {
  const std::string key = base::FoldName(common_name);
  const base::Time now = clock().UTC();
  std::string other;
  auto r = withCerts([&](certTable& table) -> base::Result<bool> {
    for (const auto& [serial, rec] : table) {
      if (rec.CommonName == common_name || (rec.OU.empty() ? "admin" : rec.OU) != role) continue;
      if (rec.RevokedAt || retired(rec, now) || !now.Before(rec.NotAfter)) continue;
      if (base::FoldName(rec.CommonName) == key) {
        other = rec.CommonName;
        break;
      }
    }
    return false;
  });
  // A ledger that cannot be read fails the issuance where it is recorded.
  if (r && !other.empty())
    return base::Fail(base::Errorf("common name %q is taken: %q holds a certificate of the role %s in force, and names "
                                   "that differ only in case or in how they are written are one holder",
                                   common_name, other, role));
  return {};
}

base::Result<void> CA::Supersede(std::string_view presented, std::string_view renewed) const {
  const std::string old_serial = state::NormaliseSerial(presented), new_serial = state::NormaliseSerial(renewed);
  const base::Time now = clock().UTC(), until = now.Add(base::Duration(kSupersedeOverlap));
  return withCerts([&](certTable& table) -> base::Result<bool> {
    auto it = table.find(old_serial);
    if (it == table.end()) return false;
    certRecord& rec = it->second;
    // A renewal made before with the same certificate never came into use
    // (its use would have retired this one): it goes at once.
    if (!rec.SupersededBy.empty() && rec.SupersededBy != new_serial)
      if (auto prev = table.find(rec.SupersededBy); prev != table.end() && !retired(prev->second, now)) {
        prev->second.SupersededBy = new_serial;
        prev->second.SupersededAt = now;
      }
    rec.SupersededBy = new_serial;
    if (!rec.SupersededAt || rec.SupersededAt->After(until)) rec.SupersededAt = until;
    return true;
  });
}

base::Result<void> CA::Presented(std::string_view serial_text) const {
  const std::string serial = state::NormaliseSerial(serial_text);
  const base::Time now = clock().UTC();
  // Read first without a write: nearly always nothing waits for this one.
  auto table = readCerts();
  if (!table) return base::Fail(table.error());
  auto pending = [&](const certRecord& rec) {
    return rec.SupersededBy == serial && rec.SupersededAt && rec.SupersededAt->After(now);
  };
  if (std::none_of(table->begin(), table->end(), [&](const auto& e) { return pending(e.second); })) return base::Ok();
  return withCerts([&](certTable& t) -> base::Result<bool> {
    bool changed = false;
    for (auto& [key, rec] : t)
      if (pending(rec)) rec.SupersededAt = now, changed = true;
    return changed;
  });
}

}  // namespace kelvra::ca
