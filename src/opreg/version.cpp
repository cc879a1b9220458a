/*
 * Turns the macros from build_info.hpp into the values that callers read.
 */
#include "opreg/version.hpp"

#include "opreg/build_info.hpp"

namespace kelvra::opreg {

std::string_view Version() { return KELVRA_BUILD_VERSION; }
std::string_view DocsURL() { return KELVRA_BUILD_DOCS_URL; }

}  // namespace kelvra::opreg
