// Backup throughput over an app folder of 1 GiB (QV_BENCH_GIB changes the
// size): our writer saving into a folder place (tar, SHA-256 of every file,
// age encryption, a temporary file, flush and rename), and beside it the
// same folder through `tar -cf - | age -r` by hand into a file. Both report
// bytes of the folder per second; the folder is made once under
// QV_BENCH_DIR (default /tmp) and removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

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
  for (auto _ : st) {
    auto m = qv::backup::Save(qv::base::Context::Background(), **place, name, f.key, in);
    if (!m) {
      st.SkipWithError(m.error().Message().c_str());
      return;
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * f.bytes);
  fs::remove_all(f.out + "/quorvane-backups");
}

void TarAgeByHand(benchmark::State& st) {
  auto& f = F();
  for (auto _ : st) {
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
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * f.bytes);
  fs::remove(f.out + "/by-hand.age");
}

BENCHMARK(BackupToFolderPlace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(TarAgeByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
