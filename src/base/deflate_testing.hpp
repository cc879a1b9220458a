// Test-only: deflate data for the tests of every gzip reader. Never included
// by shipped code.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace kelvra::base {

// `data` deflated at `level` in one piece, framed by the window bits: 31
// gzip, 15 zlib, -15 raw.
inline std::string DeflateForTesting(std::string_view data, int level = Z_DEFAULT_COMPRESSION, int bits = 16 + MAX_WBITS) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace kelvra::base
