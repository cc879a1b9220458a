// The authorized_keys line parser and the public key check on arbitrary
// input. Never a crash; a key the check accepts prints as a line that parses
// back to the same fingerprint, type and comment, with no options.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fault.hpp"
#include "ssh/keyline.hpp"
#include "ssh/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra::ssh;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)SSHLineIdentity(text);
  if (auto line = parseKeyLine(text)) {
    if (line->Blob.empty()) fault("a key without material", text);
  }
  if (auto key = ParseSSHPublicKey(text)) {
    auto back = parseKeyLine(key->AuthorizedKeysLine());
    if (!back) fault("an accepted key whose line does not parse", text);
    if (!back->Options.empty()) fault("an accepted key printed with options", text);
    if (key->Fingerprint != sshFingerprint(back->Blob) || back->Type != key->Type || back->Comment != key->Comment)
      fault("an accepted key that does not read back", text);
  }
  (void)ValidateSSHFrom(text);
  (void)ValidateSSHCommand(text);
  return 0;
}
