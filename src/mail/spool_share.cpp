/*
 * Works out how many bytes of the mail queue count against whom. nodeSpoolNames gathers the
 * look-ups, spoolHolders uses them to split one message among accounts, and spoolByParty sums
 * those parts over a queue. An empty account name stands for "nobody" throughout and is dropped
 * before the sums.
 */
#include "mail/spool_share.hpp"

#include <map>
#include <memory>

#include "account/account.hpp"
#include "base/ascii.hpp"
#include "mail/sender_domains.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/scope.hpp"

namespace kelvra::mail {

std::string accountOfAddress(std::string_view address, const spoolNames& names) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos) return "";
  const std::string domain = base::ascii::ToLower(address.substr(at + 1));
  if (!names.hostname.empty() && domain == names.hostname) {
    std::string local = base::ascii::ToLower(address.substr(0, at));
    local = local.substr(0, local.find('+'));
    return names.isAccount && names.isAccount(local) ? local : "";
  }
  auto it = names.accountOfDomain.find(domain);
  return it == names.accountOfDomain.end() ? "" : it->second;
}

base::Result<spoolNames> nodeSpoolNames(const state::NodeState& node) {
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  spoolNames names;
  for (const auto& [account, owned] : accountDomains(*domains))
    for (const std::string& d : owned) names.accountOfDomain[d] = account;
  names.hostname = base::ascii::ToLower(node.Hostname);
  // The cache is shared by pointer, so copies of the returned spoolNames use the same one and it
  // outlives this call. It has no lock: calls must not overlap.
  auto byUID = std::make_shared<std::map<int64_t, std::string>>();
  names.accountOfUID = [byUID](int64_t uid) {
    auto [it, fresh] = byUID->try_emplace(uid);
    // Root and uids outside the range keep the empty name try_emplace put in. The upper bound
    // leaves out 4294967295, which as a uid_t means "no user".
    if (fresh && uid > 0 && uid <= int64_t(UINT32_MAX - 1)) it->second = account::accountOfUID(uid_t(uid));
    return it->second;
  };
  auto accounts = std::make_shared<std::map<std::string, bool>>();
  names.isAccount = [accounts](const std::string& name) {
    auto [it, fresh] = accounts->try_emplace(name);
    if (fresh) it->second = bool(state::LoadAccount(name));
    return it->second;
  };
  return names;
}

std::vector<std::pair<std::string, int64_t>> spoolHolders(const queuedMessage& m, const spoolNames& names) {
  std::map<std::string, int64_t> held;
  // A recorded uid settles the matter even when it names no account: root's mail to bob is not
  // charged to bob.
  if (m.uid >= 0) {
    if (names.accountOfUID) held[names.accountOfUID(m.uid)] = m.size;
  } else if (!m.login.empty()) {
    held[accountOfAddress(m.login, names)] = m.size;
  } else {
    // Each waiting recipient its part; what an account's recipients hold
    // together is divided once, so the parts never add up past the whole.
    std::map<std::string, int64_t> waiting;
    for (const std::string& r : m.recipients) waiting[accountOfAddress(r, names)]++;
    const int64_t all = int64_t(m.recipients.size());
    // Dividing before multiplying keeps large sizes from overflowing, and the second term restores
    // what the division lost. With 11 bytes and 2 of 3 recipients: 11 / 3 * 2 = 6, plus 2 * 2 / 3
    // = 1, gives 7. Without recipients the loop does not run, so nothing is divided by zero.
    for (const auto& [account, n] : waiting) held[account] = m.size / all * n + m.size % all * n / all;
  }
  // Nobody's part goes here, after the division, so that it does not enlarge the others' parts.
  held.erase("");
  return {held.begin(), held.end()};
}

std::map<std::string, int64_t> spoolByParty(const std::vector<queuedMessage>& queue, const spoolNames& names,
                                            const std::function<std::string(const std::string& account)>& partyOf) {
  std::map<std::string, std::string> parties;  // account -> party, asked once each
  std::map<std::string, int64_t> out;
  for (const queuedMessage& m : queue)
    for (const auto& [account, bytes] : spoolHolders(m, names)) {
      auto [it, fresh] = parties.try_emplace(account);
      if (fresh) it->second = partyOf(account);
      out[it->second] += bytes;
    }
  return out;
}

std::string accountParty(const std::string& account) {
  const std::string party = state::ShareParty("user:" + account);
  return state::ActorUser(party).empty() ? account : state::ActorUser(party);
}

}  // namespace kelvra::mail
