/*
 * Turns pasted text into a Code record and back. Decode strips the text, splits it at the dots and
 * compares the checksum before it touches base64url or JSON; the version and the required fields
 * come last. Encode goes the other way through CodeText, which uses the same checksum function.
 * Decode does not look at the expiry, so a caller that acts on a code has to run Validate as well.
 */
#include "lifecycle/join_code.hpp"

#include <zlib.h>

#include "base/codec.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace kelvra::lifecycle::join {

namespace {

const char* const kDamaged = "this join code is incomplete or was altered in transit";

// Goes rune by rune because a space can take several bytes, as U+00A0 does in UTF-8.
std::string withoutSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(text);
    if (!base::unicode::IsSpace(d.rune)) out.append(text.substr(0, d.size));
    text.remove_prefix(d.size);
  }
  return out;
}

// Padded to eight digits, so 0x1a2b becomes 00001a2b; Decode compares the text, case included.
std::string checksum(std::string_view payload) {
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
  return base::Sprintf("%08x", static_cast<uint64_t>(crc));
}

// Empty fields are kept: "a..b" gives three fields and empty text gives one. The views point into
// the argument, whose text must outlive them.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

const base::Error& ErrCodeExpired() {
  static const base::Error err = base::New("this join code has expired");
  return err;
}

base::Result<Code> Decode(std::string_view text) {
  const std::string compact = withoutSpace(text);
  auto fields = splitDots(compact);
  if (fields.size() != 3 || fields[0] != kCodeTag)
    return base::Fail(
        base::Errorf("that does not look like a Kelvra join code (expected %s.<code>.<checksum>)", kCodeTag));
  if (checksum(fields[1]) != fields[2]) return base::Fail(base::New(kDamaged));
  auto json = base::DecodeBase64URL(fields[1]);
  if (!json) return base::Fail(base::New(kDamaged));
  Code c;
  if (auto r = base::UnmarshalJSON(*json, c); !r) return base::Fail(base::New(kDamaged));
  // Checked before the required fields, so {"v":2} alone is answered with the update advice
  // instead of being called damaged. A payload without v reads as version 0.
  if (c.V != kCodeVersion)
    return base::Fail(base::Errorf(
        "this join code is version %d and this agent understands version %d — update kelvctl (`apt-get update && "
        "apt-get install --only-upgrade kelvra-agent`)",
        c.V, kCodeVersion));
  if (c.Panel.empty() || c.CA.empty() || c.Token.empty() || c.FQDN.empty()) return base::Fail(base::New(kDamaged));
  return c;
}

std::string CodeText(std::string_view payload) {
  return base::Sprintf("%s.%s.%s", kCodeTag, payload, checksum(payload));
}

std::string Encode(const Code& c) { return CodeText(base::Base64URL(base::ToJSON(c))); }

// At the very instant of Expires the code still holds.
base::Error Code::Validate(base::Time now) const {
  if (Expires.IsZero() || !now.After(Expires)) return {};
  return base::Errorf("%w (it was valid until %s) — issue a new one from the panel", ErrCodeExpired(),
                      Expires.UTC().Format("2006-01-02T15:04:05Z07:00"));
}

std::string Code::CAFingerprint() const {
  auto parts = splitDots(Token);
  return parts.size() == 3 ? std::string(parts[2]) : "";
}

}  // namespace kelvra::lifecycle::join
