// The Postfix queue reader.
//   postq_bench
// Parses a 100,000-line `postqueue -j` listing (three recipients a message,
// one in ten with a delay reason), then measures a spool of 100,000 queue
// files spread over hashed subdirectories as Postfix keeps them; the age
// scan reads the same listing from a stand-in postqueue (cat) and stops
// after 20,000 messages. Prints lines per second, the times, and the peak
// resident size after each pass. Then the same spool with queue files of
// Postfix's records is weighed for its origins, as the mail door's share
// question does: read whole, then with the memo of the files read before
// (loaded, walked, saved). Targets: Parse at 200,000 lines/s or more,
// Measure in 1 s or less, a weighing with the memo in 0.3 s or less.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fmt.hpp"
#include "mailsec/postq.hpp"

namespace {

using namespace kelvra;
namespace fs = std::filesystem;

long peakRSSKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// This process's processor time (user and system), in seconds: the figure
// that holds on a machine shared with other work.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string listing(int lines) {
  std::string out;
  out.reserve(static_cast<size_t>(lines) * 330);
  for (int i = 0; i < lines; i++) {
    const char* reason = i % 10 == 0 ? R"(, "delay_reason": "connect to mx.remote.test[192.0.2.7]:25: Connection refused")" : "";
    out += base::Sprintf(
        R"({"queue_name": "deferred", "queue_id": "4Q%09dZ", "arrival_time": %d, "message_size": %d, )"
        R"("forced_expire": false, "sender": "sender%d@shop.test", "recipients": [)"
        R"({"address": "a%d@remote.test"%s}, {"address": "b%d@remote.test"}, {"address": "c%d@remote.test"}]})"
        "\n",
        i, 1700000000 + i, 1000 + i % 50000, i % 97, i, reason, i, i);
  }
  return out;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/postq-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  constexpr int kLines = 100000;

  std::string text = listing(kLines);
  // The first pass takes the memory from the system; the second reuses it.
  for (const char* pass : {"first", "second"}) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpuSeconds();
    postq::Parsed p = postq::Parse(text);
    double parse = secondsSince(t0), parseCPU = cpuSeconds() - c0;
    if (p.err || p.messages.size() != static_cast<size_t>(kLines)) {
      std::fprintf(stderr, "parse: %zu messages, %s\n", p.messages.size(), p.err ? p.err.Message().c_str() : "");
      return 1;
    }
    std::printf("Parse (%s pass): %d lines (%.1f MiB) in %.3f s = %.0f lines/s (%.3f s of processor time = %.0f "
                "lines/s); peak RSS %ld KiB\n",
                pass, kLines, static_cast<double>(text.size()) / (1 << 20), parse, kLines / parse, parseCPU,
                kLines / parseCPU, peakRSSKiB());
  }

  // The spool: deferred/<h>/<h>/<id> as Postfix hashes it, and a few others.
  for (int i = 0; i < kLines; i++) {
    const char* queue = i % 100 == 0 ? "hold" : i % 250 == 1 ? "active" : "deferred";
    fs::path dir = root / "spool" / queue / base::Sprintf("%X", i % 16) / base::Sprintf("%X", (i / 16) % 16);
    fs::create_directories(dir);
    std::ofstream(dir / base::Sprintf("4Q%09dZ", i)).put('x');
  }
  {
    std::ofstream(root / "listing.json") << text;
  }
  fs::create_directories(root / "bin");
  {
    std::ofstream(root / "bin" / "postqueue") << "#!/bin/sh\nexec cat " << (root / "listing.json").string() << "\n";
  }
  ::chmod((root / "bin" / "postqueue").c_str(), 0755);
  std::string path = (root / "bin").string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  text = {};

  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpuSeconds();
  postq::Measurement m = postq::measureSpool((root / "spool").string());
  double measure = secondsSince(t0), measureCPU = cpuSeconds() - c0;
  int64_t total = 0;
  for (const auto& [q, n] : m.sizes) total += n;
  std::printf("Measure: %ld files (deferred %ld, hold %ld, active %ld), exact %s, oldest %.0f s, in %.3f s "
              "(%.3f s of processor time, the stand-in postqueue's not counted); peak RSS %ld KiB\n",
              static_cast<long>(total), static_cast<long>(m.sizes["deferred"]), static_cast<long>(m.sizes["hold"]),
              static_cast<long>(m.sizes["active"]), m.exact ? "true" : "false", m.oldest, measure, measureCPU, peakRSSKiB());
  // Queue files as Postfix writes them, in place of the markers above.
  auto record = [](char type, const std::string& data) {
    std::string out(1, type);
    size_t n = data.size();
    do {
      out.push_back(static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
      n >>= 7;
    } while (n);
    return out + data;
  };
  for (int i = 0; i < kLines; i++) {
    const char* queue = i % 100 == 0 ? "hold" : i % 250 == 1 ? "active" : "deferred";
    fs::path file = root / "spool" / queue / base::Sprintf("%X", i % 16) / base::Sprintf("%X", (i / 16) % 16) /
                    base::Sprintf("4Q%09dZ", i);
    std::ofstream(file, std::ios::trunc)
        << record('C', base::Sprintf("%15d %15d %15d", int64_t(1000 + i % 50000), int64_t(0), int64_t(1)))
        << record('S', base::Sprintf("sender%d@shop.test", int64_t(i % 97))) << record('A', "sasl_username=")
        << record('R', base::Sprintf("a%d@remote.test", int64_t(i))) << record('M', "")
        << record('N', base::Sprintf("Received: by web1.example (Postfix, from userid %d)", int64_t(1000 + i % 40)))
        << record('X', "") << record('E', "");
    // Postfix gives a queue file its owner's execute bit once it is whole.
    ::chmod(file.c_str(), 0700);
  }
  const std::string memoPath = (root / "memo").string();
  for (const char* pass : {"whole", "memo, first", "memo, again"}) {
    t0 = std::chrono::steady_clock::now();
    c0 = cpuSeconds();
    const bool memoized = std::string(pass) != "whole";
    postq::OriginMemo memo = memoized ? postq::OriginMemo::Load(memoPath) : postq::OriginMemo();
    auto origins = postq::originsIn((root / "spool").string(), memoized ? &memo : nullptr);
    if (memoized && memo.changed()) (void)memo.Save(memoPath);
    const double took = secondsSince(t0), cpu = cpuSeconds() - c0;
    if (!origins || origins->size() != static_cast<size_t>(kLines)) {
      std::fprintf(stderr, "origins: %s\n", origins ? "not every file" : origins.error().Message().c_str());
      return 1;
    }
    std::printf("Origins (%s): %d queue files in %.3f s (%.3f s of processor time), %zu remembered; peak RSS %ld "
                "KiB\n",
                pass, kLines, took, cpu, memo.size(), peakRSSKiB());
  }
  fs::remove_all(root);
  return total == kLines ? 0 : 1;
}
