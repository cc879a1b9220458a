/*
 * Builds postsrsd's domain lists as text, quoted for one template and filtered for the other.
 */
#include "mail/mail_conf.hpp"

namespace kelvra::mail {

std::string postsrsdDomainList(const std::vector<std::string>& localDomains, const std::string& hostname) {
  std::string out;
  // The trailing separator is completed by the host name below.
  for (const std::string& d : localDomains) out += "\"" + d + "\", ";
  return out + "\"" + hostname + "\"";
}

std::string postsrsdExcludeList(const std::vector<std::string>& localDomains, const std::string& hostname) {
  std::string out;
  for (const std::string& d : localDomains) {
    if (d.empty() || d == hostname || d.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") != std::string::npos)
      continue;
    // Testing out, not the position, keeps skipped names from leaving commas: a.test, b_c, d.test
    // gives a.test,d.test.
    out += (out.empty() ? "" : ",") + d;
  }
  return out;
}

}  // namespace kelvra::mail
