/*
 * Folds names to one comparable form and finds characters that print as nothing, decoding UTF-8
 * with libunistring. FoldName trims once, then repeats foldOnce until the text stops changing.
 */
#include "base/namefold.hpp"

#include <unicase.h>
#include <unictype.h>
#include <uninorm.h>
#include <unistr.h>

#include <cstdlib>

#include "base/ascii.hpp"

namespace kelvra::base {

namespace {

// Wider than what foldOnce drops: a format character that is not default-ignorable, such as
// U+0600, is reported here but kept in a folded name.
bool invisible(ucs4_t c) {
  return uc_is_property_default_ignorable_code_point(c) || uc_is_general_category(c, UC_CATEGORY_Cf);
}

// One round of NFKC_Casefold; false when the text is not valid UTF-8.
bool foldOnce(std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto* end = s + text.size();
  while (s < end) {
    ucs4_t c;
    int n = u8_mbtoucr(&c, s, size_t(end - s));
    if (n <= 0) return false;
    // Dropped before folding, so that a letter and its accent compose even with an ignorable
    // character between them.
    if (!uc_is_property_default_ignorable_code_point(c)) kept.append(reinterpret_cast<const char*>(s), size_t(n));
    s += n;
  }
  size_t len = 0;
  uint8_t* folded = u8_casefold(reinterpret_cast<const uint8_t*>(kept.data()), kept.size(), nullptr, UNINORM_NFKC,
                                nullptr, &len);
  if (!folded) return false;
  text.assign(reinterpret_cast<const char*>(folded), len);
  std::free(folded);
  return true;
}

}  // namespace

std::string FoldName(std::string_view name) {
  name = ascii::TrimSpace(name);
  std::string text(name);
  // Composing can make a letter that folds again (a compatibility capital):
  // a few rounds reach the fixed point.
  for (int round = 0; round < 4; round++) {
    // U+1D400 becomes A in the first round and a in the second; the third sees no change.
    std::string before = text;
    // Malformed input falls back to the trimmed name: ABC\xff gives abc\xff.
    if (!foldOnce(text)) return ascii::ToLower(name);
    if (text == before) break;
  }
  return text;
}

char32_t InvisibleRune(std::string_view name) {
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const auto* end = s + name.size();
  while (s < end) {
    ucs4_t c;
    int n = u8_mbtoucr(&c, s, size_t(end - s));
    if (n <= 0) return 0;
    if (invisible(c)) return c;
    s += n;
  }
  return 0;
}

}  // namespace kelvra::base
