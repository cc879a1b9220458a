#include "mail/mail_conf.hpp"

namespace kelvra::mail {

std::string postsrsdDomainList(const std::vector<std::string>& localDomains, const std::string& hostname) {
  std::string out;
  for (const std::string& d : localDomains) out += "\"" + d + "\", ";
  return out + "\"" + hostname + "\"";
}

}  // namespace kelvra::mail
