#include "state/certredact.hpp"

#include <re2/re2.h>

#include <functional>

namespace kelvra::state {

namespace {

using Replace = std::function<std::string(std::string_view match)>;

// Replaces every non-overlapping match of re, left to right.
std::string ReplaceEach(const std::string& text, const RE2& re, const Replace& fn) {
  std::string out;
  re2::StringPiece piece;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &piece, 1)) {
    std::string_view m(piece.data(), piece.size());
    size_t start = static_cast<size_t>(m.data() - text.data());
    out.append(text, pos, start - pos);
    if (m.empty()) {  // none of the patterns matches empty; never loop on one that would
      if (start < text.size()) out.push_back(text[start]);
      pos = start + 1;
      continue;
    }
    out += fn(m);
    pos = start + m.size();
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

// The match up to its first ":" or "=", then ": [redacted]".
std::string NameThenRedacted(std::string_view m) {
  size_t cut = m.find_first_of(":=");
  return std::string(m.substr(0, cut)) + ": [redacted]";
}

struct CertLogPatterns {
  RE2 pem{"(?s)-----BEGIN [^-]{0,64}-----.*?-----END [^-]{0,64}-----"};
  RE2 authorization{R"((?i)\b(proxy-)?authorization\s*[:=]\s*\S+(?:[ \t]+\S+)?)"};
  RE2 scheme{R"((?i)\b(bearer|basic)\s+[A-Za-z0-9+/=_.-]{8,})"};
  RE2 keyHeader{
      R"((?i)\b(x-)?(api[_-]?key|api[_-]?secret|access[_-]?token|auth[_-]?token|client[_-]?secret|secret[_-]?key|private[_-]?key)\s*:\s*\S+)"};
  RE2 keyParam{R"((?i)\b(api[_-]?key|access[_-]?token|auth[_-]?token|token|secret|password|passwd|pwd|key)=[^\s&"']+)"};
  RE2 urlSafe{"[A-Za-z0-9_-]{" + std::to_string(kLongToken) + ",}"};
  RE2 stdBase64{"[A-Za-z0-9+/]{" + std::to_string(kLongToken) + ",}={0,2}"};
  static constexpr int kLongToken = 40;
};

const CertLogPatterns& P() {
  static const CertLogPatterns p;
  return p;
}

// Long standard base64: a run starting with "/" is a path, and a run without
// "+" or "/" was the URL-safe step's to judge.
std::string RedactStdBase64(std::string_view m) {
  if (m.front() == '/' || m.find_first_of("+/") == std::string_view::npos) return std::string(m);
  return "[redacted]";
}

}  // namespace

std::string RedactCertLog(std::string_view text) {
  if (text.empty()) return {};
  const CertLogPatterns& p = P();
  std::string s(text);
  s = ReplaceEach(s, p.pem, [](std::string_view) { return std::string("[redacted]"); });
  s = ReplaceEach(s, p.authorization, NameThenRedacted);
  s = ReplaceEach(s, p.scheme, [](std::string_view m) {
    size_t end = m.find_first_of(" \t\r\n\v\f");
    return std::string(m.substr(0, end)) + " [redacted]";
  });
  s = ReplaceEach(s, p.keyHeader, NameThenRedacted);
  s = ReplaceEach(s, p.keyParam,
                  [](std::string_view m) { return std::string(m.substr(0, m.find('=') + 1)) + "[redacted]"; });
  s = ReplaceEach(s, p.urlSafe, [](std::string_view) { return std::string("[redacted]"); });
  s = ReplaceEach(s, p.stdBase64, RedactStdBase64);
  return s;
}

}  // namespace kelvra::state
