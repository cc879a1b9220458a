#include "textfmt/text.hpp"

#include <cctype>

#include "base/fmt.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

namespace kelvra::textfmt {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> split_lines(std::string_view s, size_t max_pieces) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_pieces) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) break;
    parts.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
  parts.push_back(s);
  return parts;
}

std::string join_lines(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string humanBytes(int64_t n) {
  constexpr int64_t unit = 1024;
  if (n < unit) return base::Sprintf("%d B", n);
  int64_t div = unit;
  int exp = 0;
  for (int64_t q = n / unit; q >= unit; q /= unit) {
    div *= unit;
    ++exp;
  }
  std::string letter(1, "KMGTPE"[exp]);
  return base::Sprintf("%.1f %siB", static_cast<double>(n) / static_cast<double>(div), letter);
}

std::string humanAge(const base::Time& t) {
  if (t.IsZero()) return "never";
  const int64_t secs = base::Time::Now().Sub(t).ns / base::Duration::Second;
  if (secs < 60) return "just now";
  if (secs < 3600) return base::Sprintf("%dm ago", secs / 60);
  if (secs < 48 * 3600) return base::Sprintf("%dh ago", secs / 3600);
  return base::Sprintf("%dd ago", secs / 86400);
}

std::string Duration(int64_t seconds) {
  if (seconds <= 0) return "0s";
  static constexpr std::pair<int64_t, char> units[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  std::string out;
  for (auto [size, letter] : units) {
    if (int64_t n = seconds / size; n > 0) {
      out += std::to_string(n);
      out += letter;
      seconds -= n * size;
    }
  }
  return out;
}

std::string humanDuration(double seconds) {
  const int64_t ns = static_cast<int64_t>(seconds * 1e9);
  using D = base::Duration;
  if (ns >= D::Hour) return base::Sprintf("%dh%02dm", ns / D::Hour, (ns / D::Minute) % 60);
  if (ns < D::Minute) return base::Sprintf("%.0fs", static_cast<double>(ns) / 1e9);
  return base::Sprintf("%dm%02ds", ns / D::Minute, (ns / D::Second) % 60);
}

std::string nowRFC3339() { return base::Time::Now().UTC().RFC3339(); }

std::string firstLine(std::string_view s) {
  size_t nl = s.find('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(0, nl));
}

std::string firstLines(std::string_view s, int n) {
  if (n < 0) n = 0;
  auto parts = split_lines(TrimSpace(s), static_cast<size_t>(n) + 1);
  if (parts.size() <= static_cast<size_t>(n)) return join_lines(parts, 0, parts.size());
  return join_lines(parts, 0, static_cast<size_t>(n)) + "\n  (…)";
}

std::string lastLines(std::string_view s, int n) {
  if (n <= 0) return "";
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  auto lines = split_lines(s, SIZE_MAX);
  size_t from = lines.size() > static_cast<size_t>(n) ? lines.size() - static_cast<size_t>(n) : 0;
  return join_lines(lines, from, lines.size());
}

std::string shortErr(const base::Error& err) {
  if (!err) return "";
  std::string msg = err.Message();
  std::string_view s = TrimSpace(msg);
  if (size_t nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  if (s.size() > 240) {
    // Reserved first: GCC 12 takes a copy of 240 bytes for one into the
    // short-string buffer and warns (-Warray-bounds) of a fault there is not.
    std::string cut;
    cut.reserve(240 + 3);
    cut.append(s.data(), 240);
    cut.append("…");
    return cut;
  }
  return std::string(s);
}

std::string clip(std::string_view s, size_t n) {
  return s.size() > n ? std::string(s.substr(0, n - 1)) + "…" : std::string(s);
}

std::string joinOr(const std::vector<std::string>& list, std::string_view fallback) {
  std::string out;
  bool any = false;
  for (auto& item : list) {
    if (item.empty()) continue;
    if (any) out += ", ";
    out += item;
    any = true;
  }
  return any ? out : std::string(fallback);
}

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view piece = TrimSpace(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string stripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      if (j < s.size()) {
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::string escapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto isControl = [](unsigned char c) { return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f; };
  // The bytes at i that stand as they are (0 where they are escaped): ASCII
  // but the controls, and whole valid UTF-8 sequences but the C1 range.
  auto plain = [&](size_t i) -> size_t {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return isControl(c) ? 0 : 1;
    const base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(i));
    if (d.size == 1 || (d.rune >= 0x80 && d.rune <= 0x9f)) return 0;
    return d.size;
  };
  auto hex = [&](std::string& out, std::string_view prefix, unsigned char c) {
    out += prefix;
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  size_t i = 0;
  for (size_t n; i < s.size() && (n = plain(i)) != 0;) i += n;
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 16);
  while (i < s.size()) {
    if (const size_t n = plain(i); n != 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      hex(out, "\\u00", static_cast<unsigned char>(s[i + 1]));  // C1, written in UTF-8
      i += 2;
      continue;
    }
    hex(out, "\\x", c);  // a control character, or a byte that is not UTF-8
    i++;
  }
  return out;
}

std::string Join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

std::vector<std::string> fields(std::string_view line) {
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !space(line[i])) i++;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace kelvra::textfmt
