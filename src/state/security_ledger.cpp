/*
 * Keeps two files: a bounded JSON ledger of refused certificates and a text list of revoked
 * serials. Recording a refusal loads the ledger, changes it and replaces the whole file under one
 * lock; the list is written under another, so neither waits for the other. The mutexes order
 * threads of this process only. Parsing and rendering the list both normalise serials, so
 * different spellings of one serial count once.
 */
#include "state/security_ledger.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/files.hpp"
#include "base/oserror.hpp"
#include "state/serial.hpp"
#include "base/ascii.hpp"

namespace kelvra::state {
namespace {

std::mutex ledger_mu;  // guards the ledger file from load to rename
std::mutex list_mu;    // guards writes of revoked-serial list files

}  // namespace

// A file that does not exist yet is an empty ledger; any other read error, or bad JSON, is
// returned. Takes no lock itself.
base::Result<SecurityLedger> loadSecurityFrom(const std::string& path) {
  bool missing = false;
  auto data = base::ReadFile(path);
  missing = !data && base::Is(data.error(), base::ErrNotExist());
  if (!data) {
    if (missing) return SecurityLedger{};
    return base::Fail(base::Errorf("security ledger: %w", data.error()));
  }
  SecurityLedger ledger;
  if (auto r = base::UnmarshalJSON(*data, ledger); !r)
    return base::Fail(base::Errorf("security ledger %s: %w", path, r.error()));
  return ledger;
}

base::Result<void> writeSecurity(const std::string& path, const SecurityLedger& ledger) {
  std::string text = base::ToJSON(ledger, {.indent = 2}) + "\n";
  return base::WriteFileAtomic(path, text, 0600, {.dir_mode = 0750});
}

base::Result<void> recordRefusalIn(const std::string& path, std::string_view serial, std::string_view common_name,
                                   std::string_view remote_addr, base::Time at) {
  // Held from load to write: two threads starting from the same ledger would otherwise each write
  // back their own version, and one refusal would be lost.
  std::lock_guard lock(ledger_mu);
  auto loaded = loadSecurityFrom(path);
  SecurityLedger ledger = loaded ? std::move(*loaded) : SecurityLedger{};
  auto& entries = ledger.Refusals;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Refusal& r) { return r.Serial == serial; });
  if (it != entries.end()) {
    // A repeat keeps the common name and the first time. Three refusals of one serial leave a
    // single entry with Count 3 and the latest address.
    it->Last = at;
    it->Count++;
    it->RemoteAddr = std::string(remote_addr);
  } else {
    entries.push_back(Refusal{std::string(serial), std::string(common_name), std::string(remote_addr), at, at, 1});
  }
  if (entries.size() > kLedgerBound) {
    // Newest first, so the resize drops the entries refused longest ago. A dropped serial that
    // comes back starts again at a count of 1.
    std::sort(entries.begin(), entries.end(), [](const Refusal& a, const Refusal& b) { return a.Last.After(b.Last); });
    entries.resize(kLedgerBound);
  }
  return writeSecurity(path, ledger);
}

base::Result<void> RecordRefusal(std::string_view serial, std::string_view common_name, std::string_view remote_addr) {
  return recordRefusalIn(paths::VarLib() + "/agent-security.json", serial, common_name, remote_addr,
                         base::Time::Now().UTC());
}

// Serials keep the order of their first appearance. "12 # lost", a blank line, "# note" and "12"
// again give one entry.
std::vector<std::string> ParseDenylist(std::string_view content) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // A last line without a newline is taken whole, and emptying content then ends the loop.
    content = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
    // The remark is cut before trimming, so a line holding only a remark becomes empty and is
    // skipped.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = base::ascii::TrimSpace(line);
    if (line.empty()) continue;
    std::string serial = NormaliseSerial(line);
    if (seen.insert(serial).second) out.push_back(std::move(serial));
  }
  return out;
}

std::string RenderDenylist(const std::vector<std::string>& serials) {
  std::set<std::string> canonical;  // ascending byte order, no repeats
  for (const auto& s : serials)
    if (std::string c = NormaliseSerial(s); c != "0") canonical.insert(std::move(c));
  std::string out =
      "# Kelvra revocation list \u2014 written by the panel from the fleet authority.\n"
      "# One certificate serial per line. Edit by hand only when the panel is gone;\n"
      "# the next distribution replaces this file with the authority's list.\n";
  for (const auto& c : canonical) out += c + "\n";
  return out;
}

base::Result<void> WriteDenylist(const std::string& path, const std::vector<std::string>& serials) {
  // Rendered before the lock is taken, so the lock covers only the file write.
  std::string content = RenderDenylist(serials);
  std::lock_guard lock(list_mu);
  return base::WriteFileAtomic(path, content, 0644, {.dir_mode = 0750});
}

}  // namespace kelvra::state
