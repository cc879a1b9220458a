// Calls into zlib from an archive, as the program's modules call the
// libraries it opens on first use.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::lazylib {

// Compresses with deflateInit2 (eight arguments: two go on the stack) and
// inflates again; answers the text back, or the first zlib error as text.
std::string RoundTrip(std::string_view text);
// zlib's CRC-32 of the text.
unsigned long Checksum(std::string_view text);

}  // namespace kelvra::lazylib
