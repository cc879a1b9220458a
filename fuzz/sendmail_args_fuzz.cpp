// The mail door's command line on arbitrary input (arguments split at NUL):
// reading it never crashes, and every address it takes is one address that
// Postfix reads as the door does: no list, comment, route, quote or bracket
// left in it, one at sign at most, and taken again as itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mail/send_door.hpp"

namespace {

void checkOne(const std::string& a, bool nullAllowed) {
  if (a.empty() && !nullAllowed) std::abort();
  if (a.find_first_of(",;:<>()\"\\[] \t\r\n%!") != std::string::npos) std::abort();
  if (a.find('@') != a.rfind('@')) std::abort();
  auto again = kelvra::mail::parseEnvelopeAddress(a, nullAllowed);
  if (!again || *again != a) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t at = 0; at <= in.size() && args.size() < 64;) {
    const size_t end = std::min(in.find('\0', at), in.size());
    args.emplace_back(in.substr(at, end - at));
    at = end + 1;
  }
  auto r = kelvra::mail::parseSendArgs(args);
  if (!r) return 0;
  if (r->senderGiven) checkOne(r->sender, true);
  for (const std::string& rcpt : r->recipients) checkOne(rcpt, false);
  (void)kelvra::mail::sendmailArgs(*r, r->sender, "host.example");
  return 0;
}
