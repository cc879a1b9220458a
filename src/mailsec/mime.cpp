#include "mailsec/mime.hpp"


#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/inflate.hpp"
#include "sys/archive_lib.hpp"

namespace kelvra::mailsec {

namespace {

struct Header {
  std::string name;  // lower case
  std::string value;
};

// One line of `data` from `pos`, without its line end; `pos` moves past it.
std::string_view nextLine(std::string_view data, size_t& pos) {
  size_t nl = data.find('\n', pos);
  size_t end = nl == std::string_view::npos ? data.size() : nl;
  std::string_view line = data.substr(pos, end - pos);
  pos = nl == std::string_view::npos ? data.size() : nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Reads a header block from `pos`: name and value split at the first colon,
// continuation lines joined to the previous one. The block ends at an empty
// line or the end of the data; `pos` is left at the body. A first line that
// begins with a blank, or a line without a colon, makes the block unreadable.
std::optional<std::vector<Header>> readHeaders(std::string_view data, size_t& pos) {
  std::vector<Header> headers;
  while (pos < data.size()) {
    std::string_view line = nextLine(data, pos);
    if (line.empty()) return headers;
    if (isBlank(line.front())) {
      if (headers.empty()) return std::nullopt;
      headers.back().value += ' ';
      headers.back().value += trimBlanks(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    headers.push_back({base::ascii::ToLower(trimBlanks(line.substr(0, colon))), std::string(value)});
  }
  return headers;
}

std::string headerValue(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers)
    if (h.name == name) return h.value;
  return "";
}

bool isTokenChar(char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return c > ' ' && c < 0x7f && kSpecials.find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

struct MediaType {
  std::string type;  // lower case, "text/plain" when absent or unreadable
  std::string boundary;
};

// A Content-Type value: a type/subtype of tokens and parameters of tokens or
// quoted strings. Anything that does not read is text/plain.
MediaType parseMediaType(std::string_view value) {
  const MediaType plain{"text/plain", ""};
  size_t semi = value.find(';');
  std::string_view type = trimBlanks(value.substr(0, semi));
  size_t slash = type.find('/');
  if (slash == std::string_view::npos || !isToken(type.substr(0, slash)) || !isToken(type.substr(slash + 1)))
    return plain;
  MediaType mt{base::ascii::ToLower(type), ""};
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : value.substr(semi);
  while (true) {
    rest = trimBlanks(rest);
    if (rest.empty()) return mt;
    if (rest.front() != ';') return plain;
    rest = trimBlanks(rest.substr(1));
    if (rest.empty()) return mt;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return plain;
    std::string_view key = trimBlanks(rest.substr(0, eq));
    if (!isToken(key)) return plain;
    rest = trimBlanks(rest.substr(eq + 1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        val += rest[i];
      }
      if (i >= rest.size()) return plain;
      rest.remove_prefix(i + 1);
    } else {
      size_t i = 0;
      while (i < rest.size() && isTokenChar(rest[i])) ++i;
      if (i == 0) return plain;
      val = rest.substr(0, i);
      rest.remove_prefix(i);
    }
    if (base::ascii::ToLower(key) == "boundary") mt.boundary = std::move(val);
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Quoted-printable: "=XX" escapes, soft line breaks, trailing blanks of a line
// dropped. A malformed escape is kept as it stands.
std::string decodeQuotedPrintable(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    size_t nl = in.find('\n', pos);
    bool has_nl = nl != std::string_view::npos;
    std::string_view line = in.substr(pos, (has_nl ? nl : in.size()) - pos);
    pos = has_nl ? nl + 1 : in.size();
    bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '=' && i + 2 < line.size()) {
        int hi = hexValue(line[i + 1]);
        int lo = hexValue(line[i + 2]);
        if (hi >= 0 && lo >= 0) {
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
          continue;
        }
      }
      out += line[i];
    }
    if (has_nl && !soft) out += crlf ? "\r\n" : "\n";
  }
  return out;
}

// The parts of a multipart body, in order, up to the end or the first part
// that does not read. A part's body runs to the line end before the next
// delimiter line; a part without a following delimiter does not read.
std::vector<std::string> multipartBodies(std::string_view body, const std::string& boundary) {
  const std::string dash = "--" + boundary;
  // Whether the line at `pos` is a delimiter; `closing` tells the final one.
  auto delimiterAt = [&](size_t pos, bool& closing) {
    if (body.compare(pos, dash.size(), dash) != 0) return false;
    size_t end = body.find('\n', pos);
    std::string_view rest =
        body.substr(pos + dash.size(), (end == std::string_view::npos ? body.size() : end) - pos - dash.size());
    closing = rest.starts_with("--");
    if (closing) rest.remove_prefix(2);
    return trimBlanks(rest).empty();
  };
  // Finds the next delimiter line at or after `from`; npos when none.
  auto findDelimiter = [&](size_t from, size_t& line_start, bool& closing) {
    size_t pos = from;
    while (pos <= body.size()) {
      if (delimiterAt(pos, closing)) {
        line_start = pos;
        return true;
      }
      size_t nl = body.find('\n', pos);
      if (nl == std::string_view::npos) return false;
      pos = nl + 1;
    }
    return false;
  };

  std::vector<std::string> parts;
  size_t at = 0;
  bool closing = false;
  if (!findDelimiter(0, at, closing) || closing) return parts;
  while (true) {
    size_t nl = body.find('\n', at);
    if (nl == std::string_view::npos) return parts;
    size_t start = nl + 1;
    size_t next = 0;
    if (!findDelimiter(start, next, closing)) return parts;
    // The line end before the delimiter belongs to it.
    size_t end = next;
    if (end > start && body[end - 1] == '\n') --end;
    if (end > start && body[end - 1] == '\r') --end;
    std::string_view part = body.substr(start, std::max(end, start) - start);
    size_t hpos = 0;
    auto headers = readHeaders(part, hpos);
    if (!headers) return parts;
    std::string_view content = part.substr(hpos);
    if (content.size() > kMaxMessageBytes) content = content.substr(0, kMaxMessageBytes);
    std::string cte = std::string(trimBlanks(headerValue(*headers, "content-transfer-encoding")));
    if (base::ascii::EqualFold(cte, "quoted-printable")) {
      // Decoded while read; the encoding is then spent.
      parts.push_back(decodeQuotedPrintable(content));
    } else {
      parts.push_back(decodeTransfer(cte, std::string(content)));
    }
    if (closing) return parts;
    at = next;
  }
}

bool base64Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// gzip members one after another, inflated up to `cap` bytes. A stream that
// breaks off keeps what was read; nothing read is no document.
std::optional<std::string> gunzip(std::string_view in, size_t cap) {
  base::Inflater z;
  if (!z.Ok()) return std::nullopt;
  z.SetInput(in);
  std::string out;
  char buf[64 * 1024];
  while (out.size() < cap) {
    size_t want = std::min(sizeof buf, cap - out.size());
    const base::Inflater::Step step = z.Inflate(buf, want);
    out.append(buf, step.produced);
    if (step.ended) {
      // Another member may follow.
      if (z.Pending().starts_with("\x1f\x8b")) {
        z.NextMember();
        continue;
      }
      break;
    }
    if (step.err || step.Stalled()) break;  // broken or cut off: keep what was read
    if (z.Pending().empty() && step.produced < want) break;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The entries of a zip archive that are not folders, in archive order, each
// read up to 64 MiB and within the message's budget.
std::vector<std::string> unzip(std::string_view in, ExpandBudget& budget) {
  std::vector<std::string> docs;
  auto lib = sys::Archive();
  if (!lib) {
    budget.unreadable = lib.error();
    return docs;
  }
  const sys::ArchiveLib& arc = **lib;
  std::unique_ptr<archive, int (*)(archive*)> a(arc.read_new(), arc.read_free);
  if (!a) return docs;
  arc.read_support_format_zip(a.get());
  if (arc.read_open_memory(a.get(), in.data(), in.size()) != ARCHIVE_OK) return docs;
  archive_entry* entry = nullptr;
  while (budget.left > 0) {
    int rc = arc.read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF || rc == ARCHIVE_FATAL) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) continue;
    if (arc.entry_filetype(entry) == AE_IFDIR) continue;
    size_t cap = std::min(kMaxDocumentBytes, budget.left);
    std::string doc;
    char buf[64 * 1024];
    bool failed = false;
    while (doc.size() < cap) {
      la_ssize_t n = arc.read_data(a.get(), buf, std::min(sizeof buf, cap - doc.size()));
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      doc.append(buf, static_cast<size_t>(n));
    }
    budget.left -= std::min(budget.left, doc.size());
    // An entry that cannot be read, or an empty one, is left out.
    if (failed || doc.empty()) continue;
    docs.push_back(std::move(doc));
  }
  return docs;
}

}  // namespace

std::string_view skipLeadingBlanks(std::string_view text) {
  while (!text.empty()) {
    char c = text.front();
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      text.remove_prefix(1);
    } else if (text.starts_with("\xEF\xBB\xBF")) {
      text.remove_prefix(3);
    } else {
      break;
    }
  }
  return text;
}

bool looksLikeJSON(std::string_view text) {
  text = skipLeadingBlanks(text);
  return !text.empty() && (text.front() == '{' || text.front() == '[');
}

std::string decodeTransfer(std::string_view encoding, std::string bytes) {
  if (!base::ascii::EqualFold(trimBlanks(encoding), "base64")) return bytes;
  std::string packed;
  packed.reserve(bytes.size());
  for (char c : bytes)
    if (!base64Blank(c)) packed += c;
  if (auto d = base::Base64Decode(packed)) return std::move(*d);
  while (!packed.empty() && packed.back() == '=') packed.pop_back();
  if (packed.size() % 4 != 1) {
    packed.append((4 - packed.size() % 4) % 4, '=');
    if (auto d = base::Base64Decode(packed)) return std::move(*d);
  }
  return bytes;
}

std::vector<std::string> mailParts(std::string_view message) {
  size_t pos = 0;
  auto headers = readHeaders(message, pos);
  if (!headers) return {};
  MediaType mt = parseMediaType(headerValue(*headers, "content-type"));
  std::string_view body = message.substr(pos);
  if (mt.type.starts_with("multipart/") && !mt.boundary.empty()) return multipartBodies(body, mt.boundary);
  if (body.size() > kMaxMessageBytes) body = body.substr(0, kMaxMessageBytes);
  std::vector<std::string> parts;
  parts.push_back(decodeTransfer(headerValue(*headers, "content-transfer-encoding"), std::string(body)));
  return parts;
}

std::vector<std::string> decompress(std::string_view bytes, ExpandBudget& budget) {
  std::vector<std::string> docs;
  if (bytes.empty()) return docs;
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
      static_cast<unsigned char>(bytes[1]) == 0x8b) {
    if (budget.left == 0) return docs;
    if (auto doc = gunzip(bytes, std::min(kMaxDocumentBytes, budget.left))) {
      budget.left -= std::min(budget.left, doc->size());
      docs.push_back(std::move(*doc));
    }
    return docs;
  }
  if (bytes.size() >= 5 && bytes.starts_with("PK")) return unzip(bytes, budget);
  std::string_view head = skipLeadingBlanks(bytes);
  if (!head.empty() && (head.front() == '<' || head.front() == '{' || head.front() == '['))
    docs.emplace_back(bytes);
  return docs;
}

std::vector<std::string> Documents(std::string_view message, base::Error* unreadable) {
  ExpandBudget budget;
  std::vector<std::string> docs;
  {
    std::vector<std::string> parts = mailParts(message);
    for (const std::string& part : parts) {
      std::vector<std::string> got = decompress(part, budget);
      for (std::string& d : got) docs.push_back(std::move(d));
    }
  }
  if (docs.empty()) docs = decompress(message, budget);
  if (unreadable) *unreadable = budget.unreadable;
  return docs;
}

}  // namespace kelvra::mailsec
