// The YAML loader on arbitrary input: parsing and decoding never crash, and
// whatever decodes is written so that it reads back as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/domain.hpp"
#include "state/node.hpp"
#include "yaml/yaml.hpp"

namespace {

template <class T>
void RoundTrip(std::string_view text) {
  T rec;
  if (!kelvra::yaml::Unmarshal(text, rec)) return;
  auto out = kelvra::yaml::ToYAML(rec);
  if (!out) return;
  T back;
  auto r = kelvra::yaml::Unmarshal(*out, back);
  if (!r) std::abort();  // we wrote something we cannot read
  auto again = kelvra::yaml::ToYAML(back);
  if (!again || *again != *out) std::abort();  // not the same record
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kelvra::yaml::Parse(text);
  RoundTrip<kelvra::state::Domain>(text);
  RoundTrip<kelvra::state::NodeState>(text);
  return 0;
}
