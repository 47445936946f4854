// Backup throughput over an app folder of 1 GiB (QV_BENCH_GIB changes the
// size): our writer saving into a folder place (tar, SHA-256 of every file,
// age encryption, a temporary file, flush and rename), and beside it the
// same folder through `tar -cf - | age -r` by hand into a file, flushed.
// The two take turns, QV_BENCH_ROUNDS times (default 5), each turn starting
// from a flushed disk with no output of the other left; at the end come the
// medians, the spreads and the ratio of each round. Both report bytes of the
// folder per second; the folder is made once under QV_BENCH_DIR (default
// /tmp) and removed at the end. bench/backup/run.sh pins it to processors.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "base/process.h"
#include "qvd/backup/place.h"

namespace {

namespace fs = std::filesystem;
using qv::backup::Identity;

struct Fixture {
  std::string root, app, out;
  int64_t bytes = 0;
  Identity key = qv::backup::NewKey();
  Fixture() {
    const char* d = std::getenv("QV_BENCH_DIR");
    root = std::string(d ? d : "/tmp") + "/qv-backup-bench-" + std::to_string(::getpid());
    app = root + "/app";
    out = root + "/out";
    fs::create_directories(app + "/uploads");
    fs::create_directories(out);
    double gib = std::getenv("QV_BENCH_GIB") ? std::atof(std::getenv("QV_BENCH_GIB")) : 1.0;
    int64_t want = int64_t(gib * (1 << 30));
    // Mostly large files, as app data is by bytes, and a thousand small
    // ones; the content does not compress (nothing here compresses).
    std::mt19937_64 rng(7);
    std::string block(1 << 20, '\0');
    int i = 0;
    for (int k = 0; k < 1000; k++) {
      std::ofstream f(app + "/uploads/s" + std::to_string(k) + ".json");
      std::string s(4096, 'x');
      for (auto& c : s) c = char('a' + rng() % 26);
      f << s;
      bytes += int64_t(s.size());
    }
    while (bytes < want) {
      std::ofstream f(app + "/f" + std::to_string(i++) + ".bin", std::ios::binary);
      for (int m = 0; m < 32 && bytes < want; m++) {
        for (size_t j = 0; j < block.size(); j += 8) {
          uint64_t v = rng();
          std::memcpy(&block[j], &v, 8);
        }
        f.write(block.data(), std::streamsize(block.size()));
        bytes += int64_t(block.size());
      }
    }
    ::sync();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// Seconds of every turn, by contender, for the summary.
std::map<std::string, std::vector<double>>& Turns() {
  static std::map<std::string, std::vector<double>> t;
  return t;
}

// Each turn starts alike: the other's output gone, this file system's dirty
// pages written, so no turn pays for the one before.
void Settle(const Fixture& f) {
  std::error_code ec;
  fs::remove_all(f.out + "/quorvane-backups", ec);
  fs::remove(f.out + "/by-hand.age", ec);
  int fd = ::open(f.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

void BackupToFolderPlace(benchmark::State& st) {
  auto& f = F();
  auto place = qv::backup::NewLocal("folder", "other_disk", f.out);
  if (!place) {
    st.SkipWithError(place.error().Message().c_str());
    return;
  }
  qv::backup::Input in;
  in.app = "bench";
  in.name = "Bench";
  in.reason = "now";
  in.release = "r1";
  in.created = std::chrono::system_clock::now();
  in.data_dir = f.app;
  std::string name = "quorvane-backups/h/bench/20260101T000000Z-now.backup";
  Settle(f);
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    auto m = qv::backup::Save(qv::base::Context::Background(), **place, name, f.key, in);
    if (!m) {
      st.SkipWithError(m.error().Message().c_str());
      return;
    }
    Turns()["backup"].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * f.bytes);
}

void TarAgeByHand(benchmark::State& st) {
  auto& f = F();
  Settle(f);
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    qv::base::Command c;
    c.argv = {"sh", "-c", "tar -cf - -C '" + f.app + "' . | age -r " + f.key.Recipient() + " > '" + f.out +
                              "/by-hand.age' && sync -f '" + f.out + "/by-hand.age'"};
    c.out = qv::base::Output::Null();
    c.err = qv::base::Output::Capture(4096);
    auto r = c.Run(qv::base::Context::Background());
    if (!r || !r->exit.Success()) {
      st.SkipWithError("tar | age failed");
      return;
    }
    Turns()["tar | age"].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * f.bytes);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* r = std::getenv("QV_BENCH_ROUNDS");
  const int rounds = r ? std::max(1, std::atoi(r)) : 5;
  for (int i = 0; i < rounds; i++) {
    benchmark::RegisterBenchmark(("BackupToFolderPlace/round:" + std::to_string(i + 1)).c_str(), BackupToFolderPlace)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark(("TarAgeByHand/round:" + std::to_string(i + 1)).c_str(), TarAgeByHand)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& t = Turns();
  const double mb = double(F().bytes) / 1e6;
  for (const auto& [name, secs] : t) {
    auto [lo, hi] = std::minmax_element(secs.begin(), secs.end());
    std::printf("%-10s median %6.0f MB/s (%.0f-%.0f) over %zu turns\n", name.c_str(), mb / Median(secs), mb / *hi,
                mb / *lo, secs.size());
  }
  const auto& a = t["backup"];
  const auto& b = t["tar | age"];
  std::vector<double> ratio;
  for (size_t i = 0; i < std::min(a.size(), b.size()); i++) ratio.push_back(b[i] / a[i]);
  if (!ratio.empty()) {
    std::printf("backup / tar | age by round:");
    for (double x : ratio) std::printf(" %.2f", x);
    auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("; median %.2fx (%.2f-%.2f)\n", Median(ratio), *lo, *hi);
  }
}
