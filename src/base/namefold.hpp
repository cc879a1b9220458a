// One form for names that must not pass for one another (the holders of
// certificates): trimmed of white space and folded by Unicode's
// NFKC_Casefold (default-ignorable characters dropped, full case folding,
// compatibility composition, until nothing changes), so "Metrics1",
// "metrics1 ", a decomposed "métrics", a fullwidth "ｍetrics1" and one with
// a zero-width space each fold to the same text as their look-alike. A
// name that is not valid UTF-8 is folded in its ASCII letters only.
//
// Letters of other scripts that merely look alike (a Cyrillic "е" beside a
// Latin "e") stay distinct: no normal form joins them. Lists show every
// name that is not plain ASCII quoted with its code points escaped, so
// they can be told apart there.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::base {

std::string FoldName(std::string_view name);

// The first character of `name` that prints as nothing: a default-ignorable
// code point (U+200B, U+00AD, U+034F, U+2060, U+FEFF, the tag characters,
// variation selectors, ...) or a format character (general category Cf);
// 0 when there is none or the name is not valid UTF-8.
char32_t InvisibleRune(std::string_view name);

}  // namespace kelvra::base
