/*
 * Issues, checks, spends and withdraws join tokens, kept in a JSON table under the hash of their
 * secret. Changes pass through withTokens, which locks the store, rereads it, runs a callback on
 * the fresh table, prunes it, refreshes the copy in memory and writes the file if anything
 * changed. TokenOpen only looks, trying memory first and then the file. The mutex mu_ guards just
 * the copy in memory, while the file lock spans a whole change.
 */
#include "ca/token.hpp"

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "ca/ca.hpp"
#include "ca/files.hpp"

namespace kelvra::ca {

const base::Error ErrInvalidToken = base::New("invalid or expired token");

namespace {

constexpr base::Duration kKeep(24 * base::Duration::Hour);

}  // namespace

bool hasControl(std::string_view s) {
  // Works on code points, not bytes, because C1 controls and reordering marks take several bytes
  // in UTF-8: U+0085 is C2 85.
  while (!s.empty()) {
    auto [r, size] = base::utf8::DecodeRune(s);
    s.remove_prefix(size);
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return true;  // C0, DEL and C1
    if (r == 0x061c || r == 0x200e || r == 0x200f || (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069))
      return true;  // marks and overrides that reorder what is printed around them
  }
  return false;
}

base::Result<void> validNodeLabel(std::string_view label) {
  // A dot in the label would add a field to the token, and tokenParts accepts exactly two dots.
  if (label.empty() || label.find_first_of(". \t") != std::string_view::npos || hasControl(label))
    return base::Fail(base::Errorf("node name %q must be a single label without dots", label));
  return base::Ok();
}

std::string hashToken(std::string_view secret) { return HexLower(SHA256(secret)); }

bool pruneTokens(tokenTable& table, base::Time now) {
  base::Time horizon = now.Add(base::Duration(0) - kKeep);
  bool removed = false;
  for (auto it = table.begin(); it != table.end();) {
    bool drop = false;
    // An expiry that does not parse keeps the record, whereas an unparsable use time below drops
    // it. A kept record of that kind still cannot be spent, as usable refuses it.
    if (auto exp = base::ParseRFC3339(it->second.Expires); exp && exp->Before(horizon)) drop = true;
    if (!it->second.UsedAt.empty()) {
      auto used = base::ParseRFC3339(it->second.UsedAt);
      if (!used || used->Before(horizon)) drop = true;
    }
    if (drop) {
      it = table.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

base::Result<tokenTable> CA::readTokens() const {
  std::string path = dir_ + "/tokens.json";
  auto text = ReadFile(path);
  if (!text) {
    // No file yet means no tokens yet, which lets the first NewToken start from an empty table.
    if (base::Is(text.error(), base::ErrNotExist())) return tokenTable{};
    return base::Fail(text.error());
  }
  tokenTable table;
  if (auto r = base::UnmarshalJSON(*text, table); !r) return base::Fail(base::Errorf("%s: %w", path, r.error()));
  return table;
}

base::Result<void> CA::writeTokens(const tokenTable& table) const {
  std::string path = dir_ + "/tokens.json";
  // The temporary name is fixed, so writers must not overlap; withTokens calls this with the file
  // lock held.
  return WriteFileVia(path + ".tmp", path, base::ToJSON(table, {.indent = 2}) + "\n", 0600);
}

base::Result<void> CA::loadTokens() {
  auto table = readTokens();
  if (!table) return base::Fail(table.error());
  std::lock_guard<std::mutex> g(mu_);
  tokens_ = std::move(*table);
  return base::Ok();
}

tokenTable CA::Tokens() const {
  std::lock_guard<std::mutex> g(mu_);
  return tokens_;
}

// The callback edits a local table and returns whether it changed it. If it fails, neither tokens_
// nor the file is touched, so its edits vanish with the local table.
base::Result<void> CA::withTokens(const std::function<base::Result<bool>(tokenTable&)>& change) {
  auto lock = FileLock::Acquire(dir_ + "/tokens.lock");
  if (!lock) return base::Fail(lock.error());
  auto table = readTokens();
  if (!table) return base::Fail(table.error());
  auto changed = change(*table);
  if (!changed) return base::Fail(changed.error());
  bool pruned = pruneTokens(*table, clock());
  {
    std::lock_guard<std::mutex> g(mu_);
    tokens_ = *table;
  }
  // Pruning alone is reason enough to write, even when the callback changed nothing.
  if (*changed || pruned) return writeTokens(*table);
  return base::Ok();
}

base::Result<std::string> CA::NewToken(const std::string& label, base::Duration lifetime) {
  if (auto r = validNodeLabel(label); !r) return base::Fail(r.error());
  auto raw = RandomBytes(16);
  if (!raw) return base::Fail(raw.error());
  // 16 random bytes give 32 hex digits. The table gets only their hash, so the secret cannot be
  // read back from it later.
  std::string secret = HexLower(*raw);
  tokenRecord rec{label, stampSeconds(clock().Add(lifetime)), ""};
  auto r = withTokens([&](tokenTable& table) -> base::Result<bool> {
    table[hashToken(secret)] = rec;
    return true;
  });
  if (!r) return base::Fail(r.error());
  return label + "." + secret + "." + Pin();
}

base::Result<std::string> CA::UseToken(std::string_view token) {
  return SpendTokenFor(token, [](const std::string&) { return base::Ok(); });
}

namespace {

// The node label and the secret's hash of a token of this authority (its
// pin matches); false for anything else.
bool tokenParts(std::string_view token, std::string_view own_pin, std::string_view& label, std::string& hash) {
  size_t a = token.find('.');
  // Without the check for npos, a + 1 would wrap to 0 and search from the start again. For "alpha"
  // with a 32-digit secret, a is 5 and b is 38.
  size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return false;
  std::string_view secret = token.substr(a + 1, b - a - 1), pin = token.substr(b + 1);
  if (pin.size() != 16 || !ConstantTimeEqual(pin, own_pin)) return false;
  // The label is a view into the token, so the caller's text must outlive it.
  label = token.substr(0, a);
  hash = hashToken(secret);
  return true;
}

// Whether the table holds the token, for its label, unused and unexpired.
bool usable(const tokenTable& table, std::string_view label, const std::string& hash, base::Time now) {
  auto it = table.find(hash);
  if (it == table.end() || it->second.Node != label || !it->second.UsedAt.empty()) return false;
  auto exp = base::ParseRFC3339(it->second.Expires);
  // The expiry instant itself still counts as valid; an unparsable expiry does not.
  return exp && !now.After(*exp);
}

}  // namespace

bool CA::TokenOpen(std::string_view token) const {
  std::string_view label;
  std::string hash;
  if (!tokenParts(token, Pin(), label, hash)) return false;
  const base::Time now = clock();
  {
    std::lock_guard<std::mutex> g(mu_);
    // A hit is a snapshot that reserves nothing: spending checks again under the file lock.
    if (usable(tokens_, label, hash, now)) return true;
  }
  // Issued by another process since this one last looked: the store as it
  // stands (it is replaced whole, so a read without its lock sees one
  // version or the other).
  auto table = readTokens();
  return table && usable(*table, label, hash, now);
}

base::Result<std::string> CA::SpendTokenFor(std::string_view token,
                                            const std::function<base::Result<void>(const std::string& label)>& use) {
  std::string_view label;
  std::string hash;
  if (!tokenParts(token, Pin(), label, hash)) return base::Fail(ErrInvalidToken);
  std::string node;
  auto r = withTokens([&](tokenTable& table) -> base::Result<bool> {
    // Checked under the lock on the table just read, so of several callers with one token, the
    // later ones find UsedAt set.
    if (!usable(table, label, hash, clock())) return base::Fail(ErrInvalidToken);
    auto it = table.find(hash);
    // Runs before the token is marked, so a failure leaves it unspent. The file lock is held
    // meanwhile, and other token changes wait for it.
    if (auto u = use(it->second.Node); !u) return base::Fail(u.error());
    it->second.UsedAt = stampSeconds(clock());
    node = it->second.Node;
    return true;
  });
  if (!r) return base::Fail(r.error());
  return node;
}

base::Result<int> CA::RevokeTokens(const std::string& label) {
  if (label.empty()) return base::Fail(base::Errorf("name the node whose tokens are being revoked"));
  int count = 0;
  auto r = withTokens([&](tokenTable& table) -> base::Result<bool> {
    count = 0;
    std::string now = stampSeconds(clock());
    for (auto& [hash, rec] : table) {
      // Expiry is not looked at, so expired but unused tokens are marked and counted too.
      if (rec.Node != label || !rec.UsedAt.empty()) continue;
      rec.UsedAt = now;
      ++count;
    }
    return count > 0;
  });
  if (!r) return base::Fail(r.error());
  return count;
}

}  // namespace kelvra::ca
