// Tests of the controller simulator: each case starts ctrlsim on a loopback address of
// its own and talks to it as a plain TCP client, reading the way the poller reads.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const char* const kExpected[] = {"Password:", "->", "value"};  // by dialogue step
const char* const kLines[] = {"shellUsr\r\n", "kq7ee&r2\r\n", "vxAbsTicks\r\n"};
const char kGreetingOptions[] = "\xff\xfd\x01\xff\xfb\x03";
const char kLoginIncorrect[] = "\r\nLogin incorrect\r\nlogin: ";

// The poller pauses this long after each send before its single read.
constexpr milliseconds kPollerPause(1000);
// Long enough for any prompt reply on loopback, short against the test time-out.
constexpr milliseconds kReplyWait(3000);
// How long a silent simulator must stay silent before we believe it.
constexpr milliseconds kSilence(1200);

bool HoldsAnyExpected(const std::string& data) {
  for (const char* text : kExpected) {
    if (data.find(text) != std::string::npos) return true;
  }
  return false;
}

// A loopback address per simulator, so that no case meets another's listener or
// connections in TIME_WAIT when the whole binary runs in one process.
std::string NextAddress() {
  static int host = 10;
  return "127.0.0." + std::to_string(host++);
}

// A temporary directory, removed with its files when the test ends, failed or not.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    char tmpl[] = "/tmp/ctrlsim_test.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~ScopedTempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<char*> MakeArgv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(CTRLSIM_PATH));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for pid to exit, killing it after `limit`. Returns its wait status, or -1.
int WaitExit(pid_t pid, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return status;
}

// Runs ctrlsim to its end and returns its exit code, with stdout and stderr in *output.
int RunToExit(const std::vector<std::string>& args, std::string* output) {
  int out[2];
  if (pipe(out) != 0) return -1;
  std::vector<char*> argv = MakeArgv(args);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = WaitExit(pid, milliseconds(5000));
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A client connection to port 23; the socket closes when the object goes away.
class Client {
 public:
  explicit Client(const std::string& addr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(23);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) connect_error_ = errno;
  }
  ~Client() { Close(); }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int connect_error() const { return connect_error_; }
  bool eof() const { return eof_; }

  void Send(const std::string& data) {
    ASSERT_EQ(static_cast<ssize_t>(data.size()), send(fd_, data.data(), data.size(), 0));
  }

  // Reads until the data holds `needle`, the peer closes or `limit` passes.
  std::string ReadUntil(const std::string& needle, milliseconds limit = kReplyWait) {
    std::string data;
    const auto deadline = Clock::now() + limit;
    while (!eof_ && (needle.empty() || data.find(needle) == std::string::npos)) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !ReadSome(left, &data)) break;
    }
    return data;
  }

  // Reads one shell reply: up to the next prompt, which ends every reply.
  std::string ReadReply() {
    std::string data;
    const auto deadline = Clock::now() + kReplyWait;
    while (!eof_ && !EndsWithPrompt(data)) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !ReadSome(left, &data)) break;
    }
    return data;
  }

  // The poller's read: pause, wait for readability, then one recv of up to 2048 bytes.
  struct OneRead {
    ssize_t n = 0;
    int error = 0;
    std::string data;
  };
  OneRead ReadOnceAfter(milliseconds pause) {
    std::this_thread::sleep_for(pause);
    OneRead r;
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kReplyWait.count())) != 1) {
      r.n = -1;
      r.error = ETIMEDOUT;
      return r;
    }
    char buf[2048];
    r.n = recv(fd_, buf, sizeof buf, 0);
    r.error = r.n < 0 ? errno : 0;
    if (r.n > 0) r.data.assign(buf, static_cast<size_t>(r.n));
    return r;
  }

 private:
  static bool EndsWithPrompt(const std::string& data) {
    for (const char* prompt : {"login: ", "Password: ", "-> "}) {
      size_t len = strlen(prompt);
      if (data.size() >= len && data.compare(data.size() - len, len, prompt) == 0) return true;
    }
    return false;
  }

  bool ReadSome(milliseconds limit, std::string* data) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    data->append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  int connect_error_ = 0;
  bool eof_ = false;
};

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Test names already say which row of a table a case is; gtest need not dump its bytes.
template <typename Case>
void PrintCaseName(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Takes the count out of a "value = <dec> = 0x<hex>" reply; both forms must agree.
bool ParseTicks(const std::string& reply, uint32_t* ticks) {
  static const std::regex kValue("value = ([0-9]+) = 0x([0-9a-f]+)\r\n-> ");
  std::smatch m;
  if (!std::regex_match(reply, m, kValue)) return false;
  unsigned long long dec = std::stoull(m[1]), hex = std::stoull(m[2], nullptr, 16);
  *ticks = static_cast<uint32_t>(dec);
  return dec == hex && dec <= UINT32_MAX;
}

// Starts ctrlsim for a case on its own address and stops it with SIGTERM at the end,
// expecting a clean exit.
class CtrlsimTest : public testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      EXPECT_EQ(0, StopSim()) << "ctrlsim did not exit cleanly on SIGTERM";
    }
  }

  // Runs ctrlsim with --addr, --log and --ready added, and waits until it is ready.
  void StartSim(std::vector<std::string> args) {
    for (const char* opt : {"--addr", addr_.c_str(), "--log", log_.c_str(), "--ready",
                            ready_.c_str()}) {
      args.push_back(opt);
    }
    std::vector<char*> argv = MakeArgv(args);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    const auto deadline = Clock::now() + milliseconds(5000);
    struct stat st;
    while (stat(ready_.c_str(), &st) != 0) {
      int status;
      ASSERT_EQ(0, waitpid(pid_, &status, WNOHANG)) << "ctrlsim exited before it was ready";
      ASSERT_LT(Clock::now(), deadline) << "ctrlsim never wrote its ready file";
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  // Sends SIGTERM; returns the exit code, or -1 when ctrlsim did not exit normally.
  int StopSim() {
    kill(pid_, SIGTERM);
    int status = WaitExit(pid_, milliseconds(5000));
    pid_ = -1;
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> Log() const { return ReadLines(log_); }

  // Waits until a log line starts with `prefix`.
  bool WaitForLog(const std::string& prefix, milliseconds limit = kReplyWait) const {
    const auto deadline = Clock::now() + limit;
    do {
      for (const std::string& line : Log()) {
        if (line.compare(0, prefix.size(), prefix) == 0) return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
  }

  // Takes the client through the greeting and the steps before `step`, checking that
  // each of them gets its normal reply.
  void WalkTo(Client& client, int step) {
    ASSERT_EQ(0, client.connect_error()) << strerror(client.connect_error());
    ASSERT_EQ(std::string(kGreetingOptions) + "\r\nlogin: ", client.ReadReply());
    for (int i = 0; i < step; ++i) {
      client.Send(kLines[i]);
      std::string reply = client.ReadReply();
      ASSERT_NE(std::string::npos, reply.find(kExpected[i])) << "step " << i << ": " << reply;
    }
  }

  // Logs in and asks for the tick count.
  uint32_t ReadTicks(Client& client) {
    client.Send(kLines[2]);
    std::string reply = client.ReadReply();
    uint32_t ticks = 0;
    EXPECT_TRUE(ParseTicks(reply, &ticks)) << reply;
    return ticks;
  }

  ScopedTempDir dir_;
  const std::string addr_ = NextAddress();
  const std::string log_ = dir_.File("log");
  const std::string ready_ = dir_.File("ready");
  pid_t pid_ = -1;
};

// --- The normal dialogue ---------------------------------------------------------------

TEST_F(CtrlsimTest, NormalDialogueGivesTheTickCount) {
  StartSim({"--ticks", "1000"});
  Client client(addr_);
  WalkTo(client, 2);
  uint32_t ticks = ReadTicks(client);
  EXPECT_GE(ticks, 1000u);
  EXPECT_LE(ticks, 1000u + 60u);
}

TEST_F(CtrlsimTest, TicksAdvanceSixtyPerSecondAndWrap) {
  StartSim({"--ticks", "4294967266"});  // 30 ticks (half a second) before the wrap
  Client client(addr_);
  WalkTo(client, 2);
  auto t0 = Clock::now();
  uint32_t first = ReadTicks(client);
  std::this_thread::sleep_for(milliseconds(1000));
  uint32_t second = ReadTicks(client);
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_GE(first, 4294967266u);
  EXPECT_LT(second, first) << "the count did not wrap at 2^32";
  uint32_t advance = second - first;  // modulo 2^32
  EXPECT_NEAR(60.0 * seconds, advance, 3.0);
}

struct StartCase {
  const char* name;
  std::vector<std::string> args;
  uint32_t start;
};

const StartCase kStartCases[] = {
    {"Zero", {"--ticks", "0"}, 0},
    {"Hex", {"--ticks", "0x10"}, 16},
    {"LeadingZeroIsDecimal", {"--ticks", "010"}, 10},
    {"DaysLeftSideA", {"--days-left", "29.5", "--side", "A"}, 4099342080u},  // 0xFD747E00 - 29.5 d
    {"AtLimitSideB", {"--days-left", "0", "--side", "B"}, 0xFF000000u},
    {"PastLimitWraps", {"--days-left", "-4", "--side", "B"}, 3958784u},  // 0xFF000000 + 4 d - 2^32
};

void PrintTo(const StartCase& c, std::ostream* os) { PrintCaseName(c, os); }

class StartTicksTest : public CtrlsimTest, public testing::WithParamInterface<StartCase> {};

TEST_P(StartTicksTest, CountStartsAtTheGivenValue) {
  auto t0 = Clock::now();
  StartSim(GetParam().args);
  Client client(addr_);
  WalkTo(client, 2);
  uint32_t ticks = ReadTicks(client);
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  uint32_t since_start = ticks - GetParam().start;  // modulo 2^32
  EXPECT_LE(since_start, 60.0 * seconds) << "got " << ticks;
}

INSTANTIATE_TEST_SUITE_P(, StartTicksTest, testing::ValuesIn(kStartCases),
                         [](const testing::TestParamInfo<StartCase>& i) { return i.param.name; });

// --- Login and shell replies -------------------------------------------------------------

struct ReplyCase {
  const char* name;
  std::vector<std::string> lines;  // sent after the greeting, each after the last reply
  const char* last_reply;          // the whole reply to the last line
};

const ReplyCase kReplyCases[] = {
    {"WrongUser", {"root\r\n"}, kLoginIncorrect},
    {"WrongPassword", {"shellUsr\r\n", "secret\r\n"}, kLoginIncorrect},
    {"RetryAfterWrongPassword",
     {"shellUsr\r\n", "secret\r\n", "shellUsr\r\n", "kq7ee&r2\r\n"}, "\r\n-> "},
    {"UnknownCommand", {"shellUsr\r\n", "kq7ee&r2\r\n", "i\r\n"}, "undefined symbol\r\n-> "},
    {"EmptyLineInShell", {"shellUsr\r\n", "kq7ee&r2\r\n", "\r\n"}, "-> "},
    // A telnet client answers our options (WONT ECHO, DONT SGA) before it types.
    {"TelnetAnswersAreNotText", {"\xff\xfc\x01\xff\xfe\x03shellUsr\r\n"}, "Password: "},
    {"BareLineFeed", {"shellUsr\n"}, "Password: "},
};

void PrintTo(const ReplyCase& c, std::ostream* os) { PrintCaseName(c, os); }

class ReplyTest : public CtrlsimTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, ShellAnswers) {
  StartSim({});
  Client client(addr_);
  WalkTo(client, 0);
  std::string reply;
  for (const std::string& line : GetParam().lines) {
    client.Send(line);
    reply = client.ReadReply();
  }
  EXPECT_EQ(GetParam().last_reply, reply);
}

INSTANTIATE_TEST_SUITE_P(, ReplyTest, testing::ValuesIn(kReplyCases),
                         [](const testing::TestParamInfo<ReplyCase>& i) { return i.param.name; });

// --- Fault modes, seen through the poller's one read per step ------------------------------

enum class Seen {
  kHolds,  // data holding the step's expected text
  kLacks,  // data holding none of the texts the poller looks for
  kEof,    // the read returns 0
  kReset,  // the read fails with ECONNRESET
};

struct FaultCase {
  const char* name;
  std::vector<std::string> args;
  int step;               // the step whose reply the read takes; earlier steps are normal
  Seen seen;
  const char* exact;      // when set: the whole of what the read got
  size_t max_bytes;       // when not 0: at most this much had arrived
  bool expected_later;    // the expected text arrives after the read
};

const FaultCase kFaultCases[] = {
    {"Normal", {}, 2, Seen::kHolds, nullptr, 0, false},
    {"CloseAfterUser", {"--fault", "close", "--step", "0"}, 0, Seen::kEof, nullptr, 0, false},
    {"CloseAfterPassword", {"--fault", "close", "--step", "1"}, 1, Seen::kEof, nullptr, 0, false},
    {"CloseAfterCommand", {"--fault", "close"}, 2, Seen::kEof, nullptr, 0, false},
    {"ResetAfterPassword", {"--fault", "reset", "--step", "1"}, 1, Seen::kReset, nullptr, 0, false},
    {"ResetAfterCommand", {"--fault", "reset"}, 2, Seen::kReset, nullptr, 0, false},
    {"BadPass", {"--fault", "badpass"}, 1, Seen::kLacks, kLoginIncorrect, 0, false},
    {"SplitPassword", {"--fault", "split", "--step", "0"}, 0, Seen::kLacks, "Passwo", 0, true},
    {"SplitPrompt", {"--fault", "split", "--step", "1"}, 1, Seen::kLacks, "\r\n", 0, true},
    {"SplitValue", {"--fault", "split"}, 2, Seen::kLacks, "va", 0, true},
    {"GarbageForUser", {"--fault", "garbage", "--step", "0"}, 0, Seen::kLacks, nullptr, 0, false},
    {"GarbageForCommand", {"--fault", "garbage"}, 2, Seen::kLacks, nullptr, 0, false},
    // One byte per second: by the read only "P" and perhaps "a" are there.
    {"TrickleUser", {"--fault", "trickle", "--step", "0"}, 0, Seen::kLacks, nullptr, 2, false},
    {"FloodForCommand", {"--fault", "flood"}, 2, Seen::kLacks, nullptr, 0, false},
    {"NoEq", {"--fault", "noeq"}, 2, Seen::kHolds, "value is unknown\r\n-> ", 0, false},
    {"Overflow", {"--fault", "overflow"}, 2, Seen::kHolds,
     "value = 99999999999 = 0x174876e7ff\r\n-> ", 0, false},
    {"TickText", {"--tick-text", "value = 5 = 0x6"}, 2, Seen::kHolds, "value = 5 = 0x6\r\n-> ", 0,
     false},
    // The read takes the first piece only: the count cut after 0xfa56.
    {"PiecesOfTheCount",
     {"--tick-text", "value = 4200000000 = 0xfa56ea00", "--fault", "pieces", "--cut", "27"}, 2,
     Seen::kHolds, "value = 4200000000 = 0xfa56", 0, false},
};

void PrintTo(const FaultCase& c, std::ostream* os) { PrintCaseName(c, os); }

class FaultTest : public CtrlsimTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, PollerSees) {
  const FaultCase& c = GetParam();
  StartSim(c.args);
  Client client(addr_);
  WalkTo(client, c.step);
  client.Send(kLines[c.step]);
  Client::OneRead r = client.ReadOnceAfter(kPollerPause);
  switch (c.seen) {
    case Seen::kHolds:
      ASSERT_GT(r.n, 0) << strerror(r.error);
      EXPECT_NE(std::string::npos, r.data.find(kExpected[c.step])) << r.data;
      break;
    case Seen::kLacks:
      ASSERT_GT(r.n, 0) << strerror(r.error);
      EXPECT_FALSE(HoldsAnyExpected(r.data)) << r.data;
      break;
    case Seen::kEof:
      EXPECT_EQ(0, r.n) << strerror(r.error);
      break;
    case Seen::kReset:
      EXPECT_EQ(-1, r.n);
      EXPECT_EQ(ECONNRESET, r.error) << strerror(r.error);
      break;
  }
  if (c.exact != nullptr) {
    EXPECT_EQ(c.exact, r.data);
  }
  if (c.max_bytes != 0) {
    EXPECT_LE(r.data.size(), c.max_bytes);
  }
  if (c.expected_later) {
    // The last byte of the expected text comes with the second part.
    const std::string text = kExpected[c.step];
    std::string rest = client.ReadUntil(text.substr(text.size() - 1));
    EXPECT_NE(std::string::npos, (r.data + rest).find(kExpected[c.step])) << r.data + rest;
  }
}

INSTANTIATE_TEST_SUITE_P(, FaultTest, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& i) { return i.param.name; });

TEST_F(CtrlsimTest, PiecesComeAtEveryCutWithTheirPause) {
  StartSim({"--tick-text", "value = 255 = 0xff", "--fault", "pieces", "--cut", "20", "--cut",
            "10", "--cut", "999", "--piece-delay", "300"});
  Client client(addr_);
  WalkTo(client, 2);
  client.Send(kLines[2]);
  const auto start = Clock::now();
  EXPECT_EQ("value = 255 = 0xff\r\n-> ", client.ReadUntil("-> "));
  // Two cuts inside the reply, two pauses; a cut past its end is no cut.
  EXPECT_GE(Clock::now() - start, milliseconds(550));
  int sends = 0;
  for (const std::string& line : Log()) sends += line.rfind("send ", 0) == 0;
  EXPECT_EQ(sends, 1 + 2 + 3);  // greeting, two prompts, three pieces
}

TEST_F(CtrlsimTest, PadComesBeforeTheAnswerToTheTickCommand) {
  StartSim({"--tick-text", "value = 4200000000 = 0xfa56ea00", "--pad", "2021"});
  Client client(addr_);
  WalkTo(client, 2);
  client.Send(kLines[2]);
  // The poller's one read of 2048 bytes ends inside the count.
  Client::OneRead r = client.ReadOnceAfter(kPollerPause);
  ASSERT_EQ(2048, r.n);
  EXPECT_EQ("value = 4200000000 = 0xfa56", r.data.substr(2021));
  EXPECT_EQ(std::string::npos, r.data.substr(0, 2021).find_first_not_of("#\r\n"));
  EXPECT_EQ("ea00\r\n-> ", client.ReadUntil("-> "));
}

// A connection request to a dropping listener is never answered: the client's
// connection neither completes nor fails while we look.
TEST_F(CtrlsimTest, DropSynLeavesConnectionsUnanswered) {
  StartSim({"--fault", "dropsyn"});
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(23);
  inet_pton(AF_INET, addr_.c_str(), &sa.sin_addr);
  ASSERT_NE(0, connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  EXPECT_EQ(EINPROGRESS, errno);
  pollfd p = {fd, POLLOUT, 0};
  EXPECT_EQ(0, poll(&p, 1, 2500)) << "revents " << p.revents;
  close(fd);
  EXPECT_EQ((std::vector<std::string>{"dropsyn " + addr_ + ":23", "ready"}), Log());
}

TEST_F(CtrlsimTest, RefuseListensNowhereButGetsReady) {
  StartSim({"--fault", "refuse"});
  Client client(addr_);
  EXPECT_EQ(ECONNREFUSED, client.connect_error()) << strerror(client.connect_error());
  ASSERT_TRUE(WaitForLog("ready"));
  EXPECT_EQ((std::vector<std::string>{"refuse " + addr_ + ":23", "ready"}), Log());
}

TEST_F(CtrlsimTest, FailFirstClosesEarlyConnectionsOnly) {
  StartSim({"--fail-first", "2"});
  for (int i = 1; i <= 2; ++i) {
    Client early(addr_);
    EXPECT_EQ("", early.ReadUntil("login: ")) << "connection " << i;
    EXPECT_TRUE(early.eof()) << "connection " << i;
  }
  Client third(addr_);
  WalkTo(third, 3);
  EXPECT_TRUE(WaitForLog("close 2 fail-first"));
}

// The flood goes on well past any reply buffer and stops once the peer has gone.
TEST_F(CtrlsimTest, FloodIsLargeAndEndsWithThePeer) {
  StartSim({"--fault", "flood"});
  {
    Client client(addr_);
    WalkTo(client, 2);
    client.Send(kLines[2]);
    const size_t kEnough = 4u << 20;
    std::string data;
    while (data.size() < kEnough && !client.eof()) {
      std::string more = client.ReadUntil("", milliseconds(2000));
      if (more.empty()) break;
      data += more;
    }
    EXPECT_GE(data.size(), kEnough);
    EXPECT_FALSE(HoldsAnyExpected(data));
  }
  EXPECT_TRUE(WaitForLog("close 1 "));
}

struct SilentCase {
  const char* name;
  const char* fault;
  const char* user_reply;  // the reply to the user name once it is sent anyway
};

const SilentCase kSilentCases[] = {
    {"NoGreetAnswersLater", "nogreet", "Password: "},
    {"HangNeverAnswers", "hang", ""},
};

void PrintTo(const SilentCase& c, std::ostream* os) { PrintCaseName(c, os); }

class SilentTest : public CtrlsimTest, public testing::WithParamInterface<SilentCase> {};

TEST_P(SilentTest, SendsNoGreeting) {
  StartSim({"--fault", GetParam().fault});
  Client client(addr_);
  ASSERT_EQ(0, client.connect_error());
  EXPECT_EQ("", client.ReadUntil("login: ", kSilence));
  client.Send(kLines[0]);
  EXPECT_EQ(GetParam().user_reply, client.ReadUntil("Password: ", kSilence));
  EXPECT_FALSE(client.eof());
  EXPECT_TRUE(WaitForLog("recv 1 \"shellUsr\\r\\n\""));
}

INSTANTIATE_TEST_SUITE_P(, SilentTest, testing::ValuesIn(kSilentCases),
                         [](const testing::TestParamInfo<SilentCase>& i) { return i.param.name; });

// --- Serving several connections and addresses ---------------------------------------------

TEST_F(CtrlsimTest, IdleConnectionBlocksNoOther) {
  const std::string other = NextAddress();
  StartSim({"--addr", other});
  Client idle(addr_);
  WalkTo(idle, 1);
  Client on_other(other);
  WalkTo(on_other, 3);
  Client again(addr_);
  WalkTo(again, 3);
  EXPECT_TRUE(WaitForLog("conn 2 from 127.0.0.1 to " + other));
  EXPECT_TRUE(WaitForLog("conn 3 from 127.0.0.1 to " + addr_));
}

TEST_F(CtrlsimTest, StopSignalEndsOpenConnections) {
  StartSim({"--fault", "hang"});
  Client client(addr_);
  ASSERT_TRUE(WaitForLog("conn 1 "));
  EXPECT_EQ(0, StopSim());
  client.ReadUntil("", kReplyWait);
  EXPECT_TRUE(client.eof());
  EXPECT_EQ("stop", Log().back());
}

// --- The event log --------------------------------------------------------------------------

TEST_F(CtrlsimTest, LogRecordsEveryByteExchanged) {
  StartSim({});
  Client client(addr_);
  WalkTo(client, 2);
  client.Send(kLines[2]);
  std::string value = client.ReadReply();
  client.Send("a\x01\"\\b\r\n");
  client.ReadReply();
  client.Close();
  ASSERT_TRUE(WaitForLog("close 1 "));
  value = std::regex_replace(value, std::regex("\r\n"), "\\r\\n");
  const std::vector<std::string> expected = {
      "listen " + addr_ + ":23",
      "ready",
      "conn 1 from 127.0.0.1 to " + addr_,
      "send 1 \"\\xff\\xfd\\x01\\xff\\xfb\\x03\\r\\nlogin: \"",
      "recv 1 \"shellUsr\\r\\n\"",
      "send 1 \"Password: \"",
      "recv 1 \"kq7ee&r2\\r\\n\"",
      "send 1 \"\\r\\n-> \"",
      "recv 1 \"vxAbsTicks\\r\\n\"",
      "send 1 \"" + value + "\"",
      "recv 1 \"a\\x01\\\"\\\\b\\r\\n\"",
      "send 1 \"undefined symbol\\r\\n-> \"",
      "close 1 eof",
  };
  EXPECT_EQ(expected, Log());
}

// A line the peer never ended is still logged when it closes.
TEST_F(CtrlsimTest, LogKeepsAnUnterminatedLine) {
  StartSim({});
  Client client(addr_);
  WalkTo(client, 0);
  client.Send("shellUsr");
  client.Close();
  ASSERT_TRUE(WaitForLog("close 1 "));
  std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ("recv 1 \"shellUsr\"", log[log.size() - 2]);
}

// --- Command line -------------------------------------------------------------------------

struct BadArgsCase {
  std::vector<std::string> args;
  const char* message;
};

const BadArgsCase kBadArgsCases[] = {
    {{}, "missing option: --addr"},
    {{"--addr", "10.0.0.1"}, "not an IPv4 loopback address: 10.0.0.1"},
    {{"--addr", "127.0.0.300"}, "not an IPv4 loopback address: 127.0.0.300"},
    {{"--addr", "127.0.0.2", "--fault", "melt"}, "unknown fault mode: melt"},
    {{"--addr", "127.0.0.2", "--step", "3"}, "bad step: 3"},
    {{"--addr", "127.0.0.2", "--port", "0"}, "bad port: 0"},
    {{"--addr", "127.0.0.2", "--ticks", "4294967296"}, "bad tick count: 4294967296"},
    {{"--addr", "127.0.0.2", "--ticks", "-1"}, "bad tick count: -1"},
    {{"--addr", "127.0.0.2", "--fail-first", "two"}, "bad count: two"},
    {{"--addr", "127.0.0.2", "--cut", "x"}, "bad cut: x"},
    {{"--addr", "127.0.0.2", "--pad", "-3"}, "bad pad: -3"},
    {{"--addr", "127.0.0.2", "--piece-delay", "60001"}, "bad delay: 60001"},
    {{"--addr", "127.0.0.2", "--tick-text", ""}, "empty text: --tick-text"},
    {{"--addr", "127.0.0.2", "--ticks", "1", "--days-left", "3", "--side", "A"},
     "options exclude each other"},
    {{"--addr", "127.0.0.2", "--days-left", "3"}, "options go together"},
    {{"--addr", "127.0.0.2", "--side", "A"}, "options go together"},
    {{"--addr", "127.0.0.2", "--days-left", "nan", "--side", "A"}, "bad day count: nan"},
    {{"--addr", "127.0.0.2", "--side", "C"}, "bad side: C"},
    {{"--addr", "127.0.0.2", "--bogus"}, "unrecognized option '--bogus'"},
    {{"--addr", "127.0.0.2", "extra"}, "unexpected argument: extra"},
};

TEST(CtrlsimArgsTest, BadArgumentsGiveUsageAndExitTwo) {
  for (const BadArgsCase& c : kBadArgsCases) {
    std::string output;
    EXPECT_EQ(2, RunToExit(c.args, &output)) << c.message;
    EXPECT_NE(std::string::npos, output.find(c.message)) << output;
    EXPECT_NE(std::string::npos, output.find("usage: ctrlsim")) << output;
  }
}

TEST_F(CtrlsimTest, AddressInUseIsAnError) {
  StartSim({});
  std::string output;
  EXPECT_EQ(1, RunToExit({"--addr", addr_}, &output));
  EXPECT_EQ("ctrlsim: cannot listen on " + addr_ + ":23: Address already in use\n", output);
}

}  // namespace
