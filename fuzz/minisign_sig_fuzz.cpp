// Minisign signature files from arbitrary bytes: parsing never fails hard, a
// parsed signature has its fixed sizes, and verifying it against a fixed key
// only ever fails with one of the two markers.
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "fault.hpp"
#include "update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra::update;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sig = ParseSignature(text);
  if (!sig) return 0;
  if (sig->id.size() != 8 || sig->sig.size() != 64 || sig->globalSig.size() != 64) fault("signature of the wrong size", text);
  if (sig->alg != "Ed" && sig->alg != "ED") fault("unknown algorithm accepted", text);
  (void)sig->TrustedFields();
  (void)sig->TrustedKind();
  PublicKey key;
  key.id = sig->id;
  key.ID = sig->KeyID;
  key.key = std::string(32, '\x01');
  kelvra::base::Error err = Verify(&key, &*sig, text);
  if (!err) fault("a made-up key verified", text);
  if (!kelvra::base::Is(err, ErrBadSignature())) fault("failure without the marker", text);
  return 0;
}
