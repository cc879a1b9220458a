// The records of staging copies: one file per copy under
// /var/lib/kelvra/wp/clones/<slug of the copy's site id>.json, saying where
// the copy came from, the drift baseline of the source's tables and the
// pushes made back. Only the record is kept here; both websites are the
// registry's. No lock: a save replaces the whole file by a rename.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "wpupdate/records.hpp"

namespace kelvra::wpupdate {

// Pushes kept per record, newest first.
inline constexpr size_t kPushesKept = 20;

// /var/lib/kelvra/wp/clones.
std::string clonesRoot();
// The record id of a copy's site id: the slug of it trimmed and lowered.
std::string wpCloneID(std::string_view target);

// Writes the record (its id filled from Target when empty; pushes cut to
// the newest twenty, on the caller's record too).
base::Error SaveWPClone(WPClone& clone);
// The record of a copy; none for an unknown or unsafe id.
base::Result<std::optional<WPClone>> LoadWPCloneByTarget(std::string_view target);
// The records, newest first, of a source (trimmed, lowered) and an account
// (trimmed) when given; unreadable files are passed over.
base::Result<std::vector<WPClone>> ListWPClones(std::string_view source, std::string_view account);
// Deletes the record; false without an error when there is none.
base::Result<bool> RemoveWPClone(std::string_view target);

// Puts a push in front (twenty kept) and, with a baseline, takes it as the
// new one (reason "push").
void RecordPush(WPClone& clone, WPPushRecord push, const std::optional<std::map<std::string, std::string>>& baseline,
                base::Time at);
// The tables changed since the baseline: changed, new, unreadable (empty
// text) or dropped, sorted; none without a baseline.
std::vector<std::string> Drift(const WPClone* clone, const std::map<std::string, std::string>& current);

}  // namespace kelvra::wpupdate
