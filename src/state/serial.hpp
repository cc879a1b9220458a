// Certificate serials in their one stored and compared form.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::state {

// Trims surrounding white space, lowercases letters, drops a leading "0x",
// removes every ":" and the leading "0" characters; an empty result becomes
// "0". So 0X00:AB:CD, ab:cd and abcd name the same certificate.
std::string NormaliseSerial(std::string_view serial);

}  // namespace kelvra::state
