// A replay driver for fuzz targets built without libFuzzer: runs every file
// of the given corpus directories (or files) through LLVMFuzzerTestOneInput,
// then a bounded number of random mutations of them (byte flips, inserts,
// deletions, splices), so sanitizer builds can smoke-test a parser in CI.
//
//   <target> [-runs=N] [-seed=S] [-max_total_time=SECONDS] corpus_dir_or_file...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// The fuzz target linked with this driver supplies the definition, and the C linkage has to match
// it for the link to succeed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file. Binary mode
// keeps the bytes unchanged.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void run(const std::string& s) { LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Works on its own copy of s, so corpus entries stay intact for later rounds. The corpus must hold
// at least one entry, because the splice case indexes it without a check.
std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  // Gives an index from 0 to n - 1, or 0 for n = 0, which avoids a division by zero. Insert
  // positions pass size() + 1, so the end of the string can be picked too.
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; i++) {
    switch (rng() % 5) {
      case 0:
        // Flips a single bit of one byte.
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        s.insert(s.begin() + static_cast<long>(pick(s.size() + 1)), static_cast<char>(rng() % 256));
        break;
      case 2:
        // Asks for 1 to 8 bytes; erase stops at the end of the string if fewer remain.
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
        break;
      case 3: {
        const std::string& o = corpus[pick(corpus.size())];
        if (!o.empty()) {
          size_t at = pick(o.size());
          s.insert(pick(s.size() + 1), o.substr(at, 1 + pick(32)));
        }
        break;
      }
      default: {
        static const char* tokens[] = {"{", "}", "[", "]", "\"", ":", "\n", "{{", "}}", "--", "=", "\\", "\xff", "0"};
        s.insert(pick(s.size() + 1), tokens[pick(sizeof(tokens) / sizeof(*tokens))]);
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 10000;
  uint64_t seed = 1;
  long seconds = 0;  // 0: no time bound
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "-runs=", 6) == 0) {
      runs = std::atol(argv[i] + 6);
    } else if (std::strncmp(argv[i], "-seed=", 6) == 0) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (std::strncmp(argv[i], "-max_total_time=", 16) == 0) {
      seconds = std::atol(argv[i] + 16);
    } else if (argv[i][0] == '-') {
      continue;  // libFuzzer flags that mean nothing here
    } else if (std::filesystem::is_directory(argv[i])) {
      for (auto& e : std::filesystem::directory_iterator(argv[i]))
        if (e.is_regular_file()) corpus.push_back(read_file(e.path()));
    } else {
      corpus.push_back(read_file(argv[i]));
    }
  }
  // Picking an entry below takes a remainder by corpus.size(), so an empty corpus gets one empty
  // input.
  if (corpus.empty()) corpus.push_back("");
  for (auto& c : corpus) run(c);
  std::mt19937_64 rng(seed);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long done = 0;
  for (; done < runs; done++) {
    // The clock is read on every 64th round, so a run may pass its time bound by up to 63
    // mutations.
    if (seconds > 0 && done % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    run(mutate(corpus[rng() % corpus.size()], corpus, rng));
  }
  std::printf("%s: %zu corpus inputs and %ld mutations ran clean\n", argv[0], corpus.size(), done);
  return 0;
}
