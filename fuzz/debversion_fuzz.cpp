// Debian's version order on arbitrary pairs of texts: it never fails, every
// text equals itself, and swapping the pair turns the answer round.
#include <cstdint>
#include <string>
#include <string_view>

#include "fault.hpp"
#include "update/packages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvra::update::CompareVersions;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  std::string_view a = text.substr(0, nl), b = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  const int ab = CompareVersions(a, b), ba = CompareVersions(b, a);
  if (ab < -1 || ab > 1) fault("answer outside -1..1", text);
  if (ab != -ba) fault("not antisymmetric", text);
  if (CompareVersions(a, a) != 0) fault("a version differs from itself", text);
  const kelvra::update::debVersion v = kelvra::update::splitVersion(a);
  if (v.epoch < 0) fault("negative epoch", text);
  return 0;
}
