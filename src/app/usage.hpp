// The usage text: a fixed banner, one line per operation with a command-line
// form (sorted by operation name) and the documentation address.
#pragma once

#include <string>

namespace kelvra::app {

// The operation lines, "  kelvctl <form padded to 34> <summary>\n" each.
std::string usageFromRegistry();
// The whole usage text.
std::string Usage();

}  // namespace kelvra::app
