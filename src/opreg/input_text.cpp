/*
 * Reads a whole document from standard input or a named file, and refuses one that holds nothing
 * but white space.
 */
#include "opreg/input_text.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "homedoor/named.hpp"
#include "opreg/failure.hpp"

namespace kelvra::opreg {

base::Result<std::string> ReadInputText(const std::string& file, const InputText& spec) {
  std::string read;
  if (file.empty() || file == "-") {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      // A signal can interrupt the read before any byte arrives; that calls for another try, not a
      // failure.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return base::Fail(Fail("malformed_request", std::string(spec.field),
                               base::Sprintf("cannot read the %s from stdin: %v", spec.what, base::Errno(errno))));
      if (n == 0) break;
      read.append(buf, static_cast<size_t>(n));
    }
  } else {
    auto text = homedoor::ReadNamed(file, spec.cap);
    if (!text) return base::Fail(Fail("not_found", std::string(spec.fileField), text.error().Message()));
    read = std::move(*text);
  }
  // Trimming only decides whether there is text at all: " \n" is refused, while "a\n" is returned
  // with its newline.
  if (base::ascii::TrimSpace(read).empty())
    return base::Fail(Fail("parameter_required", std::string(spec.field), std::string(spec.usage)));
  return read;
}

}  // namespace kelvra::opreg
