/*
 * Finds the first reason why a name doesn't fit DNS, checking the total length, then label by
 * label, with libidn2 judging the "xn--" ones. The domain check runs its pattern first and asks
 * for a reason only when that matches.
 */
#include "base/hostname.hpp"

#include <idn2.h>
#include <re2/re2.h>

#include <cstdlib>

#include "base/fmt.hpp"

namespace kelvra::base {

namespace {

// Setting bit 0x20 folds ASCII case ('X' 0x58 becomes 0x78); the size test must come first, as it
// guards the indexing.
bool isALabel(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// Empty when the A-label decodes to a valid IDNA2008 label and is that
// label's canonical encoding; else libidn2's reason.
std::string aLabelProblem(std::string_view label) {
  // libidn2 reads up to a terminating zero, which a string_view need not have.
  std::string in(label);
  char* out = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(in.c_str()), reinterpret_cast<uint8_t**>(&out),
                                IDN2_NFC_INPUT);
  // Copied before the free, so that both returns below leave nothing allocated.
  std::string got = out ? out : "";
  idn2_free(out);
  if (rc != IDN2_OK) return Sprintf("%q is not a valid A-label (%s)", label, idn2_strerror(rc));
  std::string lower(label);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (got != lower) return Sprintf("%q is not a valid A-label (its canonical form is %q)", label, got);
  return {};
}

}  // namespace

std::string hostnameProblem(std::string_view name) {
  // Only one dot goes: "a.." becomes "a." and is refused for its empty last label.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.size() > kMaxHostname)
    return Sprintf("the name is %d octets; DNS carries %d", int64_t(name.size()), int64_t{kMaxHostname});
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty()) return "the name has an empty label";
    if (label.size() > kMaxLabel)
      return Sprintf("the label %q is %d octets; DNS carries %d", label, int64_t(label.size()), int64_t{kMaxLabel});
    if (isALabel(label))
      if (std::string why = aLabelProblem(label); !why.empty()) return why;
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

bool validDomain(std::string_view name, std::string* reason) {
  static const RE2 pattern{re2::StringPiece(kDomainPattern.data(), kDomainPattern.size())};
  if (reason) reason->clear();
  // The pattern is anchored at both ends, so a partial match still covers the whole name.
  if (!RE2::PartialMatch(name, pattern)) return false;
  std::string why = hostnameProblem(name);
  if (why.empty()) return true;
  if (reason) *reason = std::move(why);
  return false;
}

}  // namespace kelvra::base
