// Cost of one hourly check of the message box tool over a full log (4096 records, the
// remembered record near the end), beside the floor measured in the same run: one pass
// of line reads over the same file. Goal: the check costs at most twice the floor.
//
// The tool reads its log at a fixed path under /usr/sbin; the benchmark puts a tmpfs
// there in a mount namespace of its own, so nothing of the host is touched. Run as root.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "KelvoOrviskMessBox00.h"

namespace {

constexpr size_t kRecordSize = 256;
constexpr size_t kSlots = 4096;
// The remembered record: a few records before the end, as after an hour of polling.
constexpr size_t kRemembered = kSlots - 5;

// The installed layout: the tool's own files beside the log.
const char g_tool_dir[] = "/usr/sbin/KelvoOrvisk";
std::string g_remembered;

std::string Record(size_t i) {
  const size_t ms = i % 1000, sec = i / 1000;
  char text[256];
  // Mostly results of two controllers, as the daemon writes them; no Warning after the
  // remembered record, so that the check opens no box.
  snprintf(text, sizeof text,
           "2027/01/11 16:40:%02zu.%03zu Info       <EVENT=0x3e8:Information> 127.0.0.%zu "
           "Reset Time 400days 03hour 20minute 10second. 2028/02/15 19:00:13 Reset.",
           sec, ms, 2 + i % 2);
  std::string rec(text);
  rec.resize(kRecordSize - 2, ' ');
  return rec + "\r\n";
}

bool WriteAll(const char* path, const std::string& data) {
  FILE* f = fopen(path, "w");
  if (f == nullptr) return false;
  const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

bool Prepare() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("bench-usr-sbin", "/usr/sbin", "tmpfs", MS_NOSUID, "size=8m") != 0 ||
      mkdir("/usr/sbin/KelvoOrvisk", 0755) != 0) {
    perror("private /usr/sbin (run as root)");
    return false;
  }
  std::string image;
  for (size_t i = 0; i < kSlots; ++i) image += Record(i);
  g_remembered = Record(kRemembered);
  if (!WriteAll(KO_LOG_PATH, image)) {
    perror("log");
    return false;
  }
  snprintf(gcModulePath, sizeof gcModulePath, "%s", g_tool_dir);
  giPopFlg = 1;
  giIpCnt = 2;
  snprintf(stIpInfo[0].cIpAddr, sizeof stIpInfo[0].cIpAddr, "127.0.0.2");
  snprintf(stIpInfo[1].cIpAddr, sizeof stIpInfo[1].cIpAddr, "127.0.0.3");
  return true;
}

void BM_HourlyCheck(benchmark::State& state) {
  const std::string last_path = std::string(g_tool_dir) + "/LastLine.txt";
  for (auto _ : state) {
    state.PauseTiming();
    if (!WriteAll(last_path.c_str(), g_remembered)) state.SkipWithError("LastLine.txt");
    state.ResumeTiming();
    if (iLogCheck() != 1) state.SkipWithError("check failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSlots * kRecordSize));
}
BENCHMARK(BM_HourlyCheck);

void BM_FloorOneLinePass(benchmark::State& state) {
  for (auto _ : state) {
    FILE* f = fopen(KO_LOG_PATH, "r");
    if (f == nullptr) {
      state.SkipWithError("open");
      break;
    }
    char line[MB_LINE_SIZE];
    size_t n = 0;
    while (fgets(line, sizeof line, f) != nullptr && line[0] != ' ') n++;
    fclose(f);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSlots * kRecordSize));
}
BENCHMARK(BM_FloorOneLinePass);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Prepare()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
