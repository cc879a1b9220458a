#include "update/packages.hpp"

#include <string>

#include "sys/process.hpp"

namespace kelvra::update {

bool packageInstalled(std::string_view name) {
  sys::Completed r = sys::Execute({.program = "dpkg-query",
                                   .args = {"-W", "-f=${Status}", std::string(name)},
                                   .out = sys::Stream::Capture});
  return !r.err && r.out == "install ok installed";
}

}  // namespace kelvra::update
