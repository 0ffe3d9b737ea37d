// Cost of one trace-log write on an empty, a half-full and a full log, beside the floor
// that any writer of this file format pays: open, map the whole megabyte, move all but
// one record up by one slot, unmap, close. Goal: a write on a full log costs at most
// 1.5 times the floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "KelvoOrvisk00.h"
#include "Trace.h"

namespace {

constexpr size_t kSize = KO_MIB;
constexpr size_t kSlots = kSize / KO_RECORD_SIZE;

std::string g_path;

// Lays out a log whose first `used` slots hold records.
void PrepareLog(size_t used) {
  std::string image(kSize, ' ');
  char record[KO_RECORD_SIZE];
  vTrcBuildRecord(record, 1765497600, 0, "Info", "<EVENT=0x3e8:Information> 127.0.0.2 Reset");
  for (size_t i = 0; i < used; ++i) memcpy(&image[i * KO_RECORD_SIZE], record, sizeof(record));
  FILE* f = fopen(g_path.c_str(), "w");
  if (f == nullptr || fwrite(image.data(), 1, image.size(), f) != image.size() || fclose(f) != 0) {
    perror(g_path.c_str());
    exit(1);
  }
}

// Blanks one slot again, so that the log keeps the fill level the case measures.
void BlankSlot(size_t slot) {
  int fd = open(g_path.c_str(), O_WRONLY);
  char blanks[KO_RECORD_SIZE];
  memset(blanks, ' ', sizeof(blanks));
  if (fd < 0 || pwrite(fd, blanks, sizeof(blanks), (off_t)(slot * KO_RECORD_SIZE)) < 0) exit(1);
  close(fd);
}

void BM_WriteOnLog(benchmark::State& state) {
  const size_t used = static_cast<size_t>(state.range(0));
  PrepareLog(used);
  for (auto _ : state) {
    if (iTrcWriteLog("War", "<EVENT=0x3e9:Warning> 127.0.0.2 Reset Time 29days") != 1)
      state.SkipWithError("write failed");
    if (used < kSlots) {
      state.PauseTiming();
      BlankSlot(used);
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_WriteOnLog)->Arg(0)->Arg(kSlots / 2)->Arg(kSlots)->ArgName("records");

void BM_Floor(benchmark::State& state) {
  PrepareLog(kSlots);
  for (auto _ : state) {
    int fd = open(g_path.c_str(), O_RDWR);
    char* map = static_cast<char*>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (fd < 0 || map == MAP_FAILED) {
      state.SkipWithError("map failed");
      break;
    }
    memmove(map, map + KO_RECORD_SIZE, kSize - KO_RECORD_SIZE);
    benchmark::DoNotOptimize(map);
    munmap(map, kSize);
    close(fd);
  }
}
BENCHMARK(BM_Floor);

// Remembers each case's time per iteration so that the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/ko-trace-bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  g_path = std::string(dir) + "/KelvoOrvisk.log";
  snprintf(gcTraceName, sizeof(gcTraceName), "%s", g_path.c_str());
  giFileSize = 1;

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double floor = reporter.times_["BM_Floor"];
  double full = reporter.times_["BM_WriteOnLog/records:4096"];
  if (floor > 0 && full > 0)
    printf("\nfull-log write / floor = %.2f (goal: at most 1.50)\n", full / floor);
  unlink(g_path.c_str());
  rmdir(dir);
  return 0;
}
