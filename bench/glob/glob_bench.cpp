// The path matcher over inputs that make backtracking matchers blow up:
// many stars against long runs of the same letter, a "**" run before many
// fixed segments against a path of near misses, and class-heavy globs.
// Each family runs over growing inputs and reports its fitted complexity
// and its throughput in bytes of source and path a second; a linear
// matcher keeps the throughput flat as the input grows (beyond the point
// where the input leaves the processor's caches).
#include <benchmark/benchmark.h>

#include <string>

#include "qvd/proxy/paths.h"

namespace {

std::string Repeat(std::string_view s, int64_t n) {
  std::string out;
  out.reserve(s.size() * size_t(n));
  for (int64_t i = 0; i < n; ++i) out += s;
  return out;
}

// One star per segment, in every segment: "/a*a*…" shapes are refused by
// the grammar, so the worst a source can do is a star with long fixed
// parts on both sides of it, against a segment of the letter it almost is.
void StarSegment(benchmark::State& st) {
  int64_t n = st.range(0);
  std::string source = "/" + Repeat("a", 16) + "*" + Repeat("a", 16) + "b";
  std::string path = "/" + Repeat("a", n);
  for (auto _ : st) benchmark::DoNotOptimize(qv::proxy::MatchPath(source, path));
  st.SetComplexityN(n);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(source.size() + path.size()));
}

// "**" followed by many segments against a path that misses only at its
// last segment: a backtracking matcher tries every split of the run.
void DoubleStarRun(benchmark::State& st) {
  int64_t n = st.range(0);
  std::string source = "/**/" + Repeat("a/", 32) + "b";
  std::string path = Repeat("/a", n);
  for (auto _ : st) benchmark::DoNotOptimize(qv::proxy::MatchPath(source, path));
  st.SetComplexityN(n);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(source.size() + path.size()));
}

// A source with a star in every one of n segments against a path of n
// segments that fails at its end.
void StarInEverySegment(benchmark::State& st) {
  int64_t n = st.range(0);
  std::string source = Repeat("/a*a", n);
  std::string path = Repeat("/aaaa", n - 1) + "/ab";
  for (auto _ : st) benchmark::DoNotOptimize(qv::proxy::MatchPath(source, path));
  st.SetComplexityN(n);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(source.size() + path.size()));
}

// Classes and "?" around a star against a long multi-byte segment.
void ClassesAroundAStar(benchmark::State& st) {
  int64_t n = st.range(0);
  std::string source = "/" + Repeat("[a-zé]?", 8) + "*" + Repeat("[^x]", 8) + "x";
  std::string path = "/" + Repeat("é", n);
  for (auto _ : st) benchmark::DoNotOptimize(qv::proxy::MatchPath(source, path));
  st.SetComplexityN(n);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(source.size() + path.size()));
}

}  // namespace

BENCHMARK(StarSegment)->RangeMultiplier(4)->Range(64, 1 << 18)->Complexity();
BENCHMARK(DoubleStarRun)->RangeMultiplier(4)->Range(64, 1 << 16)->Complexity();
BENCHMARK(StarInEverySegment)->RangeMultiplier(4)->Range(64, 1 << 16)->Complexity();
BENCHMARK(ClassesAroundAStar)->RangeMultiplier(4)->Range(64, 1 << 18)->Complexity();

BENCHMARK_MAIN();
