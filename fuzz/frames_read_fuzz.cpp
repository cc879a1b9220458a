// The assembled DirectAdmin source's frame stream on arbitrary input, read
// into a tar stream in memory and read back: neither side crashes, and no
// name longer than 4096 bytes gets through. (A name libarchive takes as a
// directory, such as one ending in "/", may make the read-back fail; the
// import then fails on it too.)
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foreign/stream.hpp"
#include "foreign/tar.hpp"
#include "imports/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra;
  std::string tar;
  auto w = imports::tarWriter::open([&](const char* d, size_t n) {
    tar.append(d, n);
    return base::Error();
  });
  if (!w) return 0;
  foreign::MemoryReader in(std::string(reinterpret_cast<const char*>(data), size));
  auto absent = imports::readFrames(in, **w);
  if (!absent) return 0;
  if ((*w)->Close()) return 0;
  foreign::MemoryReader back(tar);
  auto r = foreign::TarReader::open(back);
  if (!r) return 0;
  foreign::TarHeader h;
  for (;;) {
    auto more = (*r)->Next(h);
    if (!more || !*more) break;
    if (h.name.size() > imports::kFrameNameMax) std::abort();
  }
  return 0;
}
