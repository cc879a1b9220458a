#include "backup/subtree.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "backup/restic.hpp"
#include "base/fmt.hpp"

namespace kelvra::backup {

namespace {

// Reads the top-level "struct_type", "type" and "size" of one object
// without building it.
struct nodeFields : nlohmann::json::json_sax_t {
  int depth = 0;
  bool object = false;
  enum class Key { Other, StructType, Type, Size } at = Key::Other;
  bool snapshot = false, file = false;
  int64_t size = 0;

  bool scalar() {
    at = Key::Other;
    return true;
  }
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t v) override {
    if (depth == 1 && at == Key::Size) size = v;
    return scalar();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth == 1 && at == Key::Size) size = static_cast<int64_t>(v);
    return scalar();
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& v) override {
    if (depth == 1 && at == Key::StructType) snapshot = v == "snapshot";
    if (depth == 1 && at == Key::Type) file = v == "file";
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    if (depth == 0) object = true;
    ++depth;
    at = Key::Other;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth;
    at = Key::Other;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1) {
      at = k == "struct_type" ? Key::StructType : k == "type" ? Key::Type : k == "size" ? Key::Size : Key::Other;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

void subtreeCounter::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.find_first_not_of(" \t") == std::string_view::npos) return;
  nodeFields f;
  if (!nlohmann::json::sax_parse(l, &f) || !f.object) return;
  if (f.snapshot || !f.file) return;
  ++totals_.files;
  totals_.bytes += f.size;
}

void subtreeCounter::Feed(std::string_view chunk) {
  for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
    if (partial_.empty()) {
      line(chunk.substr(0, nl));
    } else {
      partial_.append(chunk.substr(0, nl));
      line(partial_);
      partial_.clear();
    }
  }
  partial_.append(chunk);
}

void subtreeCounter::Finish() {
  if (!partial_.empty()) line(partial_);
  partial_.clear();
}

base::Result<SubtreeTotals> subtreeSize(const std::string& id, const std::string& path, bool noCache,
                                        const state::BackupConfig& b) {
  std::vector<std::string> args;
  if (noCache) args.push_back("--no-cache");
  args.insert(args.end(), {"ls", "--json", "--recursive", id, path});
  subtreeCounter counter;
  if (base::Error err = resticSink(b, [&](std::string_view chunk) { counter.Feed(chunk); }, args))
    return base::Fail(err);
  counter.Finish();
  if (counter.Totals().files == 0) return base::Fail(base::Errorf("no files under %s in snapshot %s", path, id));
  return counter.Totals();
}

}  // namespace kelvra::backup
