/*
 * Sends a text through zlib's gzip compression and back in memory, and takes its CRC-32. A failure
 * comes back as a text naming the call and its code, so comparing with the input shows it.
 */
#include "probe.hpp"

#include <zlib.h>

namespace kelvra::lazylib {

std::string RoundTrip(std::string_view text) {
  z_stream d{};
  int rc = deflateInit2(&d, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return "deflateInit2: " + std::to_string(rc);
  // A buffer of this bound lets one deflate call with Z_FINISH write the whole stream.
  std::string packed(deflateBound(&d, text.size()), '\0');
  d.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  d.avail_in = static_cast<uInt>(text.size());
  d.next_out = reinterpret_cast<Bytef*>(packed.data());
  d.avail_out = static_cast<uInt>(packed.size());
  rc = deflate(&d, Z_FINISH);
  packed.resize(d.total_out);
  deflateEnd(&d);
  if (rc != Z_STREAM_END) return "deflate: " + std::to_string(rc);

  z_stream i{};
  rc = inflateInit2(&i, 15 + 16);
  if (rc != Z_OK) return "inflateInit2: " + std::to_string(rc);
  // One byte more than the text, so that inflate has room to write even when the text is empty.
  std::string out(text.size() + 1, '\0');
  i.next_in = reinterpret_cast<Bytef*>(packed.data());
  i.avail_in = static_cast<uInt>(packed.size());
  i.next_out = reinterpret_cast<Bytef*>(out.data());
  i.avail_out = static_cast<uInt>(out.size());
  rc = inflate(&i, Z_FINISH);
  out.resize(i.total_out);
  inflateEnd(&i);
  if (rc != Z_STREAM_END) return "inflate: " + std::to_string(rc);
  return out;
}

unsigned long Checksum(std::string_view text) {
  return crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
}

}  // namespace kelvra::lazylib
