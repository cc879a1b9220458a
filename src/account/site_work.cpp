/*
 * Keeps one process-wide slot for the site-work check and answers nil, meaning no refusal, while
 * it is empty.
 */
#include "account/site_work.hpp"

namespace kelvra::account {

SiteWorkFn& siteWorkCheck() {
  static SiteWorkFn check = nullptr;
  return check;
}

base::Error refuseWhileSiteWork(std::string_view account, std::string_view domain, std::string_view doing) {
  const SiteWorkFn check = siteWorkCheck();
  return check ? check(account, domain, doing) : base::Error{};
}

}  // namespace kelvra::account
