// Cost of reading a request's header block as the number of lines grows: the
// work must stay linear in the lines (1025 lines cost about 10x what 100 do),
// also for the shapes a hostile client can send.
//
//   build/bench/micro/HeaderBlockBench
//
// Each benchmark reports its time per call for 100 and 1025 lines and the
// fitted complexity.

#include <benchmark/benchmark.h>

#include "http/IdHTTPRequestInfo.hpp"

namespace hopgate {
namespace {

// Ordinary lines, none of them a header the record reads, so every lookup
// walks the whole list.
void FillPlain(TIdHeaderList& lines, int count) {
  for (int i = 0; i < count; ++i) {
    lines.Add(u"X-Header-" + IntToStr(i) + u": some value " + IntToStr(i));
  }
}

// One header followed by continuation lines: the unfolding joins them all.
void FillFolded(TIdHeaderList& lines, int count) {
  lines.Add(u"User-Agent: start");
  for (int i = 1; i < count; ++i) {
    lines.Add(u"  continued piece " + IntToStr(i) + u"   ");
  }
}

// Cookie lines full of separators.
void FillCookies(TIdHeaderList& lines, int count) {
  for (int i = 0; i < count; ++i) {
    lines.Add(u"Cookie: a=1; b=2; c=3; d=4; e=5; f=6; g=7; h=8");
  }
}

// One cookie per line: below the item limit the reader's work follows the
// lines.
void FillOneCookie(TIdHeaderList& lines, int count) {
  for (int i = 0; i < count; ++i) {
    lines.Add(u"Cookie: session" + IntToStr(i) + u"=abcdef");
  }
}

// Long lines without a name separator, as long as a line may be (16384).
void FillLong(TIdHeaderList& lines, int count) {
  const String line(16384, u'x');
  for (int i = 0; i < count; ++i) {
    lines.Add(line);
  }
}

template <void (*Fill)(TIdHeaderList&, int)>
void BM_ReadHeaderFields(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  TIdHTTPRequestInfo request;
  Fill(request.HeaderLines, count);
  for (auto _ : state) {
    request.ReadHeaderFields();
    benchmark::DoNotOptimize(request.Host);
  }
  state.SetComplexityN(count);
}

template <void (*Fill)(TIdHeaderList&, int)>
void BM_ReadRequestCookies(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  TIdHTTPRequestInfo request;
  Fill(request.HeaderLines, count);
  for (auto _ : state) {
    request.RequestCookies.Clear();
    request.ReadRequestCookies();
    benchmark::DoNotOptimize(request.RequestCookies.Count());
  }
  state.SetComplexityN(count);
}

void BM_ValueOfAbsent(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  TIdHeaderList lines;
  FillPlain(lines, count);
  for (auto _ : state) {
    benchmark::DoNotOptimize(lines.ValueOf(u"Host"));
  }
  state.SetComplexityN(count);
}

void BM_CollectAll(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  TIdHeaderList lines;
  FillCookies(lines, count);
  for (auto _ : state) {
    TStringList values;
    lines.CollectAll(u"cookie", &values);
    benchmark::DoNotOptimize(values.Count());
  }
  state.SetComplexityN(count);
}

#define HEADER_SIZES ->Arg(100)->Arg(1025)->Complexity()

BENCHMARK_TEMPLATE(BM_ReadHeaderFields, FillPlain) HEADER_SIZES;
BENCHMARK_TEMPLATE(BM_ReadHeaderFields, FillFolded) HEADER_SIZES;
BENCHMARK_TEMPLATE(BM_ReadHeaderFields, FillCookies) HEADER_SIZES;
BENCHMARK_TEMPLATE(BM_ReadHeaderFields, FillLong) HEADER_SIZES;
BENCHMARK_TEMPLATE(BM_ReadRequestCookies, FillOneCookie) HEADER_SIZES;
BENCHMARK(BM_ValueOfAbsent) HEADER_SIZES;
BENCHMARK(BM_CollectAll) HEADER_SIZES;

}  // namespace
}  // namespace hopgate

BENCHMARK_MAIN();
