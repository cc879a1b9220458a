/*
 * Probes the installed nginx for its release, where an empty string stands for unknown, and works
 * out two settings: the HTTP/2 syntax and the server name bucket size.
 */
#include "web/nginx.hpp"

#include <algorithm>
#include <cstdlib>

#include "sys/process.hpp"
#include "textfmt/text.hpp"

namespace kelvra::web {

// With 8-byte pointers, 110 octets need 8 + 112 + 8 = 128 and get 128; 111 octets need 136, which
// rounds up to 192.
size_t serverNamesBucketSize(size_t longest) {
  constexpr size_t pointer = sizeof(void*), cacheLine = 64;
  auto align = [](size_t n, size_t to) { return (n + to - 1) / to * to; };
  // NGX_HASH_ELT_SIZE: the value pointer, the length and the name, aligned; then the bucket's end marker.
  const size_t need = pointer + align(longest + 2, pointer) + pointer;
  return std::max<size_t>(128, align(need, cacheLine));
}

std::string parseNginxVersion(std::string_view out) {
  constexpr std::string_view mark = "nginx/";
  size_t at = out.find(mark);
  if (at == std::string_view::npos) return "";
  std::string_view rest = out.substr(at + mark.size());
  size_t end = rest.find_first_of(" \t\r\n(");
  return std::string(textfmt::TrimSpace(rest.substr(0, end)));
}

std::string nginxVersion() {
  // nginx prints its version on standard error.
  sys::Completed c = sys::Execute({.program = "nginx", .args = {"-v"}, .out = sys::Stream::Capture,
                                   .err = sys::Stream::Merge});
  if (c.err) return "";
  return parseNginxVersion(c.out);
}

// Parts are compared as numbers, so 1.9.15 counts as older than 1.25.1. A part that is absent
// stays 0: 1.25 reads as 1.25.0 and gives false.
bool http2Directive(std::string_view version) {
  if (version.empty()) return true;
  int part[3] = {0, 0, 0};
  for (int i = 0; i < 3 && !version.empty(); i++) {
    part[i] = std::atoi(std::string(version.substr(0, version.find('.'))).c_str());
    size_t dot = version.find('.');
    version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
  }
  if (part[0] != 1) return part[0] > 1;
  if (part[1] != 25) return part[1] > 25;
  return part[2] >= 1;
}

}  // namespace kelvra::web
