#include "mail/spool_share.hpp"

#include <algorithm>
#include <map>

#include "base/ascii.hpp"
#include "state/scope.hpp"

namespace kelvra::mail {

namespace {

// The account an address belongs to on this node: a hosted domain's, or
// an account's own name at the host name (Postfix's recipient delimiter
// and what follows it aside); "" for none.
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

}  // namespace

std::vector<std::string> spoolHolders(const queuedMessage& m, const spoolNames& names) {
  std::vector<std::string> out;
  auto hold = [&](std::string account) {
    if (!account.empty()) out.push_back(std::move(account));
  };
  if (m.uid >= 0) {
    if (names.accountOfUID) hold(names.accountOfUID(m.uid));
  } else if (!m.login.empty()) {
    hold(accountOfAddress(m.login, names));
  } else {
    for (const std::string& r : m.recipients) hold(accountOfAddress(r, names));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::map<std::string, int64_t> spoolByParty(const std::vector<queuedMessage>& queue, const spoolNames& names,
                                            const std::function<std::string(const std::string& account)>& partyOf) {
  std::map<std::string, std::string> parties;  // account -> party, asked once each
  std::map<std::string, int64_t> out;
  for (const queuedMessage& m : queue) {
    std::vector<std::string> counted;
    for (const std::string& account : spoolHolders(m, names)) {
      auto [it, fresh] = parties.try_emplace(account);
      if (fresh) it->second = partyOf(account);
      // Two accounts of one party: the message counts for it once.
      if (std::find(counted.begin(), counted.end(), it->second) != counted.end()) continue;
      counted.push_back(it->second);
      out[it->second] += m.size;
    }
  }
  return out;
}

std::string accountParty(const std::string& account) {
  const std::string party = state::ShareParty("user:" + account);
  return state::ActorUser(party).empty() ? account : state::ActorUser(party);
}

}  // namespace kelvra::mail
