#include "backup/subtree.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "backup/restic.hpp"
#include "base/fmt.hpp"

namespace kelvra::backup {

void subtreeCounter::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.find_first_not_of(" \t") == std::string_view::npos) return;
  const nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
  if (!j.is_object()) return;
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ref<const std::string&>() : std::string_view();
  };
  if (str("struct_type") == "snapshot" || str("type") != "file") return;
  ++totals_.files;
  if (auto it = j.find("size"); it != j.end() && it->is_number_integer()) totals_.bytes += it->get<int64_t>();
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
