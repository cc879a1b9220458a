// The JSON scanner behind ParseJSON and UnmarshalJSON.
//
// It is shaped like Go's encoding/json scanner rather than a wrapper over a
// generic parser: it keeps the exact text of every number (including "-0" and
// integers of any size), counts lines, and reports syntax errors with Go's
// texts for the state it is in ("invalid character 'x' looking for beginning
// of value", "unexpected end of JSON input").
//
// Two ways to read: Document builds a Node tree; Check only checks a text, and
// after a successful Check (and Rewind) the pull steps below walk the same
// text value by value, which lets a decoder fill records without a tree. Both
// ways run the same steps, so they accept the same texts and fail with the
// same messages. The pull steps are meant for checked text: there they never
// fail; should one fail anyway, it sets `err` and answers false.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/node.hpp"

namespace kelvra::base {

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  std::string err;  // the syntax error, once one is found

  // The whole text as one document, into `out`.
  bool Document(Node& out);
  // Whether the whole text is one document; builds nothing.
  bool Check();
  // Back to the start of the text and its first value.
  void Rewind();

  // ---- pull steps, at the start of a value --------------------------------

  // The byte the value at the cursor starts with ('{', '[', '"', 't', 'f',
  // 'n', '-' or a digit); 0 at the end of the text.
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  int Line() const { return line_; }
  // Each of these reads the value at the cursor and leaves the cursor just
  // past it.
  // The value into a tree, or dropped.
  bool Value(Node& out) { return Read(&out); }
  bool Skip() { return Read(nullptr); }
  // A string value, unquoted, appended to `out`.
  bool String(std::string& out) { return Quoted(&out); }
  // A number (its exact text) or a literal (true, false, null).
  bool Scalar(std::string_view& text);
  // At '{': true with the first key read (and the cursor at its value), false
  // for an empty object. After each member's value: true with the next key,
  // false past the closing '}'. `key` is cleared before each key.
  bool FirstMember(std::string& key);
  bool NextMember(std::string& key);
  // At '[': true with the cursor at the first item, false for an empty list.
  // After each item: true at the next, false past the closing ']'.
  bool FirstItem();
  bool NextItem();
  // At '[', after Check: the number of items of the list, which Check
  // counted (so a decoder sizes its list once); 0 when not known.
  size_t Items() const { return next_list_ < counts_.size() ? counts_[next_list_] : 0; }

 private:
  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
  int depth_ = 0;
  // The item count of every list, in the order the lists open, as Check
  // saw them; after Rewind, the index of the next list to open.
  std::vector<uint32_t> counts_;
  size_t next_list_ = 0;
  bool counting_ = false;

  bool Bad(std::string_view context);
  bool At(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  // Skips blanks, counting lines.
  [[gnu::always_inline]] void Space() {
    const char* p = s_.data();
    const size_t n = s_.size();
    size_t i = i_;
    while (i < n) {
      const char c = p[i];
      if (c == ' ') {  // an indented text's runs of spaces, eight at a time
        uint64_t word;
        while (i + 8 <= n && (std::memcpy(&word, p + i, 8), word == 0x2020202020202020)) i += 8;
        while (i < n && p[i] == ' ') i++;
        continue;
      }
      if (c == '\n')
        line_++;
      else if (c != '\t' && c != '\r')
        break;
      i++;
    }
    i_ = i;
  }
  // One value at the cursor, into `out` or dropped when it is null.
  bool Read(Node* out);
  bool Literal(std::string_view word);
  bool Number(std::string_view& text);
  bool Quoted(std::string* out);
  bool HexOk();
  int Hex4() const;
  bool Enter();
  bool Key(std::string* key);
  bool Leave();
  bool OpenMembers(std::string* key);
  bool MoreMembers(std::string* key);
  bool OpenItems();
  bool MoreItems();
  bool Object(Node* out);
  bool Array(Node* out);
};

}  // namespace kelvra::base
