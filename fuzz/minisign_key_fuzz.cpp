// Minisign public keys from arbitrary bytes: parsing never fails hard, and a
// key that parses has its fixed sizes and an id text that matches its bytes.
#include <cstdint>
#include <string_view>

#include "fault.hpp"
#include "update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = kelvra::update::ParsePublicKey(text);
  if (!key) return 0;
  if (key->id.size() != 8 || key->key.size() != 32) fault("key of the wrong size", text);
  if (key->ID != kelvra::update::keyIDText(key->id)) fault("id text differs from the id", text);
  return 0;
}
