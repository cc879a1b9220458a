// parsePleskManifest over a generated Plesk manifest of 64 MiB holding 5,000
// subscriptions (each with a site, a subdomain, mail users, a DNS zone, a
// database and a certificate), best of 3; MB/s (the floor is 50) and the
// process's peak memory against the manifest's size (the ceiling is four
// times that).
//   build-bench/bench/foreign_plesk_manifest_bench [subscriptions] [MiB]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foreign/plesk_model.hpp"

namespace {

// Appends one complete domain element to out. The index i goes into the domain, system user and
// database names, so they differ between subscriptions, while the last octet of the address wraps
// at 250. With pad 0 the certificate body stays empty, which is how main learns the size of the
// fixed part.
void subscription(std::string& out, int i, size_t pad) {
  const std::string d = "site" + std::to_string(i) + ".example";
  out += "<domain name=\"" + d + "\" www=\"true\"><properties><ip><ip-type>shared</ip-type><ip-address>203.0.113." +
         std::to_string(i % 250) + "</ip-address></ip><dns-zone email=\"admin@" + d +
         "\" type=\"master\" ttl=\"86400\" serial=\"1\">";
  for (int r = 0; r < 12; ++r) {
    out += "<dnsrec type=\"A\" src=\"h" + std::to_string(r) + "." + d + ".\" dst=\"203.0.113.5\" opt=\"\"/>";
  }
  out += "</dns-zone></properties><limits-and-permissions><limit name=\"disk_space\">1073741824</limit>"
         "</limits-and-permissions><phosting www-root=\"httpdocs\"><limits-and-permissions><scripting php=\"true\" "
         "php_handler_id=\"plesk-php82-fpm\"/></limits-and-permissions><preferences><sysuser name=\"u" +
         std::to_string(i) + "\" quota=\"-1\"><password type=\"crypt\">$6$salt$hash</password></sysuser>"
         "</preferences><content><cid type=\"user-data\" path=\"clients/c/domains/" + d +
         "\"><content-file>backup_user-data_2401011200.tgz</content-file></cid></content><sites><site name=\"shop." +
         d + "\"><phosting www-root=\"shop\"/></site></sites><subdomains><subdomain name=\"blog\"><www-root>blog"
         "</www-root></subdomain></subdomains></phosting><mailsystem><mailusers>";
  for (int m = 0; m < 8; ++m) {
    out += "<mailuser name=\"user" + std::to_string(m) + "\" mailbox-quota=\"-1\"><properties><password type=\"plain\">"
           "secret" + std::to_string(m) + "</password></properties><preferences><mailbox enabled=\"true\"/>"
           "<redirect>x@y.example</redirect></preferences></mailuser>";
  }
  out += "</mailusers></mailsystem><databases><database name=\"db" + std::to_string(i) +
         "\" type=\"mysql\"><db-server type=\"mysql\"><host>localhost</host><port>3306</port></db-server>"
         "<dbuser name=\"dbu" + std::to_string(i) + "\"><password type=\"plain\">pw</password></dbuser></database>"
         "</databases><certificates><certificate name=\"c\"><certificate-data>-----BEGIN CERTIFICATE-----\n";
  // The certificate's text fills the subscription to its share of the size.
  for (size_t n = 0; n + 65 < pad; n += 65) out += "MIIDazCCAlOgAwIBAgIUSOME+BASE64+TEXT+OF+A+CERTIFICATE+0123456789ab\n";
  out += "-----END CERTIFICATE-----</certificate-data></certificate></certificates></domain>";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvra;
  const int subs = argc > 1 ? std::atoi(argv[1]) : 5000;
  const size_t target = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64) << 20;
  std::string xml;
  // Reserving up front keeps the text from being reallocated as it grows. A reallocation holds the
  // old and the new buffer at once, and that would raise the peak memory reported at the end.
  xml.reserve(target + (1 << 20));
  xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<migration-dump dump-version=\"18.0.52\"><clients>";
  // A first subscription measures the fixed part; the certificate text pads
  // each one to the share of the target size.
  std::string probe;
  subscription(probe, 0, 0);
  // One MiB of the target is kept back. With the defaults this gives (67108864 - 1048576) / 5000 =
  // 13212 bytes for each subscription. Needs at least one subscription and a target of 1 MiB or
  // more, as the arithmetic is unsigned.
  const size_t share = (target - (size_t{1} << 20)) / static_cast<size_t>(subs);
  // The 200 bytes held back leave room for the extra digits of later indexes and for the client
  // elements. When the fixed part already fills the share, the pad is 0 instead of wrapping
  // around.
  const size_t pad = share > probe.size() + 200 ? share - probe.size() - 200 : 0;
  for (int i = 0; i < subs; ++i) {
    // Each client holds 100 subscriptions. The second test below closes a last group that is not
    // full: 250 subscriptions make c0, c1 and c2, the last with 50.
    if (i % 100 == 0) xml += "<client login=\"c" + std::to_string(i / 100) + "\"><domains>";
    subscription(xml, i, pad);
    if (i % 100 == 99 || i == subs - 1) xml += "</domains></client>";
  }
  xml += "</clients></migration-dump>\n";
  double best = 1e18;
  size_t found = 0;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    // The model lives only for its round, so the peak never holds two of them, and its destruction
    // falls outside the measured time.
    auto m = foreign::parsePleskManifest(xml);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().Message().c_str());
      return 1;
    }
    found = m->Domains.size();
    best = std::min(best, took.count());
  }
  rusage ru{};
  // The peak covers the whole process, so the manifest text itself is part of it. Linux gives
  // ru_maxrss in KiB, hence the division by 1024 for MiB.
  getrusage(RUSAGE_SELF, &ru);
  const double mib = static_cast<double>(xml.size()) / (1 << 20);
  const double peak = ru.ru_maxrss / 1024.0;
  // The size is shown in MiB but the rate in units of 1e6 bytes: 64 MiB parsed in one second
  // prints as 67 MB/s.
  std::printf("%zu subscriptions in %.1f MiB: %.0f ms, %.0f MB/s, peak memory %.1f MiB (%.2f times the manifest)\n",
              found, mib, best * 1000, static_cast<double>(xml.size()) / 1e6 / best, peak, peak / mib);
  return 0;
}
