/*
 * Holds tab-separated text back until its column widths are known, then prints it aligned. Write
 * puts the bytes in buf_ and records each cell's byte size and rune width in lines_; Flush has
 * format walk those cells, with widths_ as the stack of columns open at that moment. The cells
 * hold sizes, not offsets, so pos must advance through buf_ in exactly the order the cells were
 * recorded.
 */
#include "cli/tabwriter.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace kelvra::cli {

TabWriter::TabWriter(opreg::WriteFn out, size_t minwidth, size_t padding, char padchar)
    : out_(std::move(out)), minwidth_(minwidth), padding_(padding), padchar_(padchar) {
  reset();
}

void TabWriter::reset() {
  buf_.clear();
  counted_ = 0;
  cell_ = Cell{};
  escaped_ = false;
  lines_.clear();
  lines_.emplace_back();
  widths_.clear();
}

void TabWriter::updateWidth() {
  cell_.width += base::utf8::RuneCount(std::string_view(buf_).substr(counted_));
  counted_ = buf_.size();
}

size_t TabWriter::endCell(bool htab) {
  cell_.htab = htab;
  lines_.back().push_back(cell_);
  cell_ = Cell{};
  return lines_.back().size();
}

void TabWriter::Write(std::string_view text) {
  for (char ch : text) {
    if (escaped_) {
      buf_ += ch;
      cell_.size++;
      if (ch == '\xff') {
        updateWidth();
        // updateWidth counted both 0xff bytes as a rune each, since neither is valid UTF-8.
        cell_.width -= 2;  // the escape bytes themselves are not shown text
        escaped_ = false;
      }
      continue;
    }
    switch (ch) {
      case '\t':
      case '\v':
      case '\n':
      case '\f': {
        updateWidth();
        size_t ncells = endCell(ch == '\t');
        if (ch == '\n' || ch == '\f') {
          lines_.emplace_back();
          // A one-cell line shapes no later line, and "\f" closes every
          // block: what is held back can go out now.
          if (ch == '\f' || ncells == 1) Flush();
        }
        break;
      }
      case '\xff':
        updateWidth();
        buf_ += ch;
        cell_.size++;
        escaped_ = true;
        break;
      default:
        buf_ += ch;
        cell_.size++;
        break;
    }
  }
}

size_t TabWriter::writeLines(size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; i++) {
    const auto& line = lines_[i];
    for (size_t j = 0; j < line.size(); j++) {
      const Cell& c = line[j];
      pending_.append(buf_, pos, c.size);
      pos += c.size;
      // A line's last cell lies beyond widths_, so it gets no padding.
      if (j < widths_.size() && widths_[j] > c.width) pending_.append(widths_[j] - c.width, padchar_);
    }
    if (i + 1 < lines_.size()) pending_ += '\n';
  }
  return pos;
}

size_t TabWriter::format(size_t pos, size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t t = line0; t < line1; t++) {
    if (column + 1 >= lines_[t].size()) continue;
    // This line opens a block in this column: print the lines before it.
    pos = writeLines(pos, line0, t);
    line0 = t;
    size_t width = minwidth_;
    // With minwidth 0 and padding 2, cells "a" and "longer" give max(3, 8) = 8, so "a" is followed
    // by 7 pad characters.
    for (; t < line1 && column + 1 < lines_[t].size(); t++)
      width = std::max(width, lines_[t][column].width + padding_);
    widths_.push_back(width);
    pos = format(pos, line0, t);
    widths_.pop_back();
    // The loop's t++ may step over line t: it ended the block by having no cell in this column.
    line0 = t;
  }
  return writeLines(pos, line0, line1);
}

void TabWriter::Flush() {
  if (cell_.size > 0) {
    if (escaped_) {
      updateWidth();
      // Only the opening 0xff was counted here, as the closing one never came.
      cell_.width -= 1;
      escaped_ = false;
    }
    endCell(false);
  }
  pending_.clear();
  format(0, 0, lines_.size());
  if (out_ && !pending_.empty()) out_(pending_);
  pending_.clear();
  reset();
}

}  // namespace kelvra::cli
