/*
 * Keeps a JSON ledger of certificate attempts by name, in which the count of failures in a row
 * sets the wait before the next try. The recording and forgetting functions take certAttemptLock,
 * then load the whole list, change it and save it; the lock has to span all three steps, or two
 * writers would lose each other's changes. Names are matched through certAttemptKey, and error
 * texts and renewal reasons are redacted before they are stored. LoadCertAttempts takes no lock
 * itself.
 */
#include "state/certattempt.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/certredact.hpp"

namespace kelvra::state {

namespace {

using base::Duration;

std::string SSLDir() { return paths::Etc() + "/ssl"; }

bool KeyLess(const CertAttempt& a, const CertAttempt& b) { return certAttemptKey(a.Name) < certAttemptKey(b.Name); }

// Appends `entry` in front of the history and cuts it to its bound.
void PushHistory(CertAttempt& rec, CertAttemptEntry entry) {
  // Newest first, so the cut below drops the oldest entries.
  rec.History.insert(rec.History.begin(), std::move(entry));
  if (rec.History.size() > kCertHistory) rec.History.resize(kCertHistory);
}

}  // namespace

std::string CertAttemptsPath() { return SSLDir() + "/attempts.json"; }
std::string CertAttemptsLockPath() { return CertAttemptsPath() + ".lock"; }

// Counts below 1 also land in the default and would give a week; RetryAfter deals with them before
// calling.
Duration certAttemptBackoff(int64_t failures) {
  switch (failures) {
    case 1: return Duration(5 * Duration::Minute);
    case 2: return Duration(15 * Duration::Minute);
    case 3: return Duration(30 * Duration::Minute);
    case 4: return Duration(Duration::Hour);
    case 5: return Duration(12 * Duration::Hour);
    case 6: return Duration(24 * Duration::Hour);
    default: return Duration(7 * 24 * Duration::Hour);
  }
}

base::Time CertAttempt::RetryAfter() const {
  if (Failures <= 0) return LastAt;
  // With two failures and the last at 10:00, the next try is due at 10:15. From the seventh
  // failure on the wait stays at a week.
  return LastAt.Add(certAttemptBackoff(std::min<int64_t>(Failures, 7)));
}

// The pointer leads into Attempts and goes stale once that list is changed.
const CertAttempt* CertAttempts::For(std::string_view name) const {
  std::string key = certAttemptKey(name);
  for (const CertAttempt& a : Attempts)
    if (certAttemptKey(a.Name) == key) return &a;
  return nullptr;
}

bool CertAttempts::Due(std::string_view name, base::Time now) const {
  const CertAttempt* rec = For(name);
  // A name without a record has never failed and is due at once.
  return rec == nullptr || rec->Due(now);
}

std::string certAttemptKey(std::string_view name) {
  // "Example.org." and "example.org" thereby share one record.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return base::ascii::ToLower(base::ascii::TrimSpace(name));
}

std::string trimAttemptError(std::string_view text) {
  std::string_view trimmed = base::ascii::TrimSpace(text);
  // RecordCertAttempt takes an empty result as success, so an error text of blanks alone counts as
  // none.
  if (trimmed.empty()) return {};
  // Redaction runs before lines are joined and the text is cut, while it can still see the message
  // whole; a secret cut short might no longer be recognised.
  std::string redacted = RedactCertLog(trimmed);
  std::string oneLine;
  for (char c : redacted) {
    if (c == '\n')
      oneLine += " \u00b7 ";
    else
      oneLine.push_back(c);
  }
  // Runs of white space become one space (the ends are already trimmed, but
  // redaction may have left none there).
  std::string out;
  bool pending = false;
  for (char c : oneLine) {
    if (base::ascii::IsSpace(c)) {
      // The space is only noted here and written once another visible character arrives, which
      // leaves none at either end. "a \n b" ends up as "a · b".
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  if (out.size() <= kCertErrorBytes) return out;
  // out[cut] is the first byte to go. If it is the second byte of a two-byte character, cut moves
  // back one and the whole character is dropped. The ellipsis comes on top of this bound.
  size_t cut = kCertErrorBytes;
  // Never split a character: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
  out.resize(cut);
  while (!out.empty() && base::ascii::IsSpace(out.back())) out.pop_back();
  return out + "\u2026";
}

std::vector<CertAttempt> capCertAttempts(const std::vector<CertAttempt>& list) {
  if (list.size() <= kCertAttemptCap) return list;
  std::vector<CertAttempt> out = list;
  // Failing names rank first, then the most recent, so old successes are dropped first. Losing a
  // failing record would lose its wait as well, since Due treats an unknown name as ready.
  std::stable_sort(out.begin(), out.end(), [](const CertAttempt& a, const CertAttempt& b) {
    bool af = a.Failures > 0, bf = b.Failures > 0;
    if (af != bf) return af;
    return a.LastAt.After(b.LastAt);
  });
  out.resize(kCertAttemptCap);
  return out;
}

void CertAttemptLock::Release() {
  // Makes a second Release harmless: fd_ is -1 after the first.
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

base::Result<CertAttemptLock> certAttemptLock() {
  if (base::Error err = base::MkdirAll(SSLDir(), 0700)) return base::Fail(err);
  // A separate file is locked because saving replaces attempts.json; a lock on the replaced file
  // would not hold off a writer that opens the new one.
  std::string path = CertAttemptsLockPath();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first, as close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(base::PathError("flock", path, err));
  }
  return CertAttemptLock(fd);
}

std::vector<CertAttempt> LoadCertAttempts() {
  auto data = base::ReadFile(CertAttemptsPath());
  // Any failure to read or parse counts as an empty ledger, so the certificate work goes on
  // without its history.
  if (!data) return {};
  CertAttempts ledger;
  if (!base::UnmarshalJSON(*data, ledger)) return {};
  return std::move(ledger.Attempts);
}

base::Result<void> SaveCertAttempts(std::vector<CertAttempt> list) {
  // Ordered by key, which also undoes the ranking capCertAttempts may have left.
  std::stable_sort(list.begin(), list.end(), KeyLess);
  CertAttempts ledger{std::move(list)};
  auto text = base::TryMarshalJSON(base::RefOf(ledger), {.indent = 2});
  if (!text) return base::Fail(text.error());
  *text += '\n';
  // The temporary name is fixed, so two savers at once would write to the same file; callers hold
  // the lock.
  return base::WriteFileAtomic(CertAttemptsPath(), *text, 0600,
                               {.sync = true, .dir_mode = 0700, .temp_name = "attempts.json.tmp"});
}

base::Result<void> RecordCertAttempt(std::string_view name, std::string_view errText, base::Time now) {
  std::string key = certAttemptKey(name);
  if (key.empty()) return base::Ok();
  // Prepared before the lock is taken, to hold it no longer than needed.
  std::string stored = trimAttemptError(errText);
  std::string outcome = stored.empty() ? "ok" : "failed";
  CertAttemptEntry entry{now, outcome, stored};

  auto lock = certAttemptLock();
  if (!lock) return base::Fail(lock.error());
  std::vector<CertAttempt> list = LoadCertAttempts();
  auto it = std::find_if(list.begin(), list.end(), [&](const CertAttempt& a) { return certAttemptKey(a.Name) == key; });
  if (it != list.end()) {
    // Two earlier failures and another make 3, a wait of 30 minutes; a success sets the count back
    // to 0.
    it->Failures = stored.empty() ? 0 : it->Failures + 1;
    it->LastAt = now;
    it->LastOutcome = outcome;
    it->LastError = stored;
    PushHistory(*it, std::move(entry));
  } else {
    CertAttempt rec{.Name = key, .Failures = stored.empty() ? 0 : 1, .LastAt = now, .LastOutcome = outcome,
                    .LastError = stored};
    rec.History.push_back(std::move(entry));
    list.push_back(std::move(rec));
  }
  return SaveCertAttempts(capCertAttempts(list));
}

base::Result<void> RecordCertRenewals(const std::map<std::string, CertRenewalNote>& notes) {
  if (notes.empty()) return base::Ok();
  auto lock = certAttemptLock();
  if (!lock) return base::Fail(lock.error());
  std::vector<CertAttempt> list = LoadCertAttempts();
  std::map<std::string, size_t> index;
  // emplace keeps the first of several records with the same key, the one RecordCertAttempt would
  // find too.
  for (size_t i = 0; i < list.size(); i++) index.emplace(certAttemptKey(list[i].Name), i);
  for (const auto& [name, given] : notes) {
    std::string key = certAttemptKey(name);
    if (key.empty()) continue;
    CertRenewalNote note = given;
    note.Reason = RedactCertLog(base::ascii::TrimSpace(note.Reason));
    if (auto found = index.find(key); found != index.end()) {
      list[found->second].Renewal = std::move(note);
    } else {
      // Keeps the index in step, so a second spelling of the same name in notes updates this
      // record instead of adding another. Positions are stored because push_back may move the
      // elements.
      index.emplace(key, list.size());
      list.push_back(CertAttempt{.Name = key, .Renewal = std::move(note)});
    }
  }
  return SaveCertAttempts(capCertAttempts(list));
}

base::Result<void> ForgetCertAttempt(std::string_view name) {
  std::string key = certAttemptKey(name);
  auto lock = certAttemptLock();
  if (!lock) return base::Fail(lock.error());
  std::vector<CertAttempt> list = LoadCertAttempts();
  size_t before = list.size();
  std::erase_if(list, [&](const CertAttempt& a) { return certAttemptKey(a.Name) == key; });
  // Nothing matched, so the file is left untouched.
  if (list.size() == before) return base::Ok();
  return SaveCertAttempts(std::move(list));
}

}  // namespace kelvra::state
