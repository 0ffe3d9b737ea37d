// Simulated device controller: a telnet-style login shell on port 23 that reports a
// 32-bit tick counter, with fault modes that break the dialogue in chosen ways.

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// --- Constants -----------------------------------------------------------------------

constexpr int kDefaultPort = 23;  // the poller always dials the telnet port
constexpr int kListenBacklog = 16;

// The counter runs at 60 ticks per second, like the controllers' own clock interrupt.
constexpr int64_t kTicksPerSecond = 60;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;

// Tick values at which each side's counter reaches its limit; --days-left counts back
// from these.
constexpr uint32_t kLimitSideA = 0xFD747E00u;
constexpr uint32_t kLimitSideB = 0xFF000000u;
// Beyond this many days the offset would no longer fit 64 bits; the counter wraps
// every 828 days anyway, so no meaningful value is lost.
constexpr double kMaxDaysLeft = 1e9;

// Telnet option negotiation that opens the session: IAC DO ECHO, IAC WILL SUPPRESS-GO-AHEAD.
constexpr char kGreeting[] = "\xff\xfd\x01\xff\xfb\x03\r\nlogin: ";
constexpr char kUser[] = "shellUsr";
constexpr char kPassword[] = "kq7ee&r2";
constexpr char kTickCommand[] = "vxAbsTicks";
constexpr char kLoginIncorrect[] = "\r\nLogin incorrect\r\nlogin: ";
constexpr char kPrompt[] = "-> ";
constexpr char kUndefinedSymbol[] = "undefined symbol\r\n-> ";
constexpr char kValueUnknown[] = "value is unknown\r\n-> ";
// 99999999999 needs 37 bits: a reader must notice that the count does not fit.
constexpr char kValueOverflow[] = "value = 99999999999 = 0x174876e7ff\r\n-> ";

// Line noise for the garbage fault: control bytes, a NUL and high bytes, and none of
// the texts the poller looks for ("Password:", "->", "value").
constexpr char kGarbage[] = "\x1b[0m@#$%^&*\x00\x01\x7f\xfe\x80 qzj ~|\x07\r\n";

// The poller reads once, one second after its send; 1.6 s puts the tail of a split
// reply clearly after that read and still well inside its 10 s budget.
constexpr int kSplitDelayMs = 1600;
// The split leaves this many bytes of the expected text for the second part.
constexpr size_t kSplitTailBytes = 3;
constexpr int kTrickleDelayMs = 1000;

// Several megabytes: far beyond any reply buffer and any socket buffer.
constexpr size_t kFloodBytes = 8u << 20;
constexpr size_t kFloodChunkBytes = 64u << 10;

constexpr size_t kReadBytes = 4096;
// A shell line longer than this is taken as a line of its own, so that a peer sending
// endless bytes without a line end cannot grow our memory.
constexpr size_t kMaxLineBytes = 4096;

// --- The dialogue ----------------------------------------------------------------------

// The login steps in the order the poller takes them, with the text that each reply
// must hold for the poller to go on.
struct DialogueStep {
  const char* line;      // what the poller sends, without CR LF
  const char* expected;  // what the reply must contain
};
constexpr DialogueStep kSteps[] = {
    {kUser, "Password:"},
    {kPassword, "->"},
    {kTickCommand, "value"},
};
constexpr int kStepCount = sizeof kSteps / sizeof kSteps[0];
constexpr int kTickStep = 2;

enum class Fault {
  kNone, kRefuse, kNoGreet, kBadPass, kClose, kSplit, kGarbage,
  kNoEq, kOverflow, kHang, kFlood, kTrickle, kReset, kPieces, kDropSyn,
};

struct FaultName {
  const char* name;
  Fault fault;
};
constexpr FaultName kFaultNames[] = {
    {"none", Fault::kNone},       {"refuse", Fault::kRefuse},     {"nogreet", Fault::kNoGreet},
    {"badpass", Fault::kBadPass}, {"close", Fault::kClose},       {"split", Fault::kSplit},
    {"garbage", Fault::kGarbage}, {"noeq", Fault::kNoEq},         {"overflow", Fault::kOverflow},
    {"hang", Fault::kHang},       {"flood", Fault::kFlood},       {"trickle", Fault::kTrickle},
    {"reset", Fault::kReset},     {"pieces", Fault::kPieces},     {"dropsyn", Fault::kDropSyn},
};

struct Options {
  std::vector<in_addr> addrs;
  std::vector<std::string> addr_texts;
  int port = kDefaultPort;
  uint32_t start_ticks = 0;
  Fault fault = Fault::kNone;
  int step = kTickStep;
  unsigned long fail_first = 0;
  std::vector<size_t> cuts;  // byte offsets where a reply in pieces is cut
  int piece_delay_ms = kSplitDelayMs;
  size_t pad = 0;         // filler bytes before the answer to the tick command
  std::string tick_text;  // the answer to the tick command in place of the count line
  std::string log_path;
  std::string ready_path;
};

// --- Process-wide state ----------------------------------------------------------------

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_child_exited = 0;
int g_log_fd = -1;
timespec g_start_time;

void OnStopSignal(int) { g_stop = 1; }
void OnChildSignal(int) { g_child_exited = 1; }

// --- Small helpers ---------------------------------------------------------------------

std::string Escape(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char hex[8];
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        }
    }
  }
  return out;
}

// Appends one line to the event log. Each line goes out in one write on an O_APPEND
// descriptor, so the lines of concurrent connections never interleave.
__attribute__((format(printf, 1, 2))) void LogEvent(const char* format, ...) {
  if (g_log_fd < 0) return;
  va_list args;
  va_start(args, format);
  char* text = nullptr;
  int len = vasprintf(&text, format, args);
  va_end(args);
  if (len < 0) return;
  std::string line(text, static_cast<size_t>(len));
  free(text);
  line += '\n';
  ssize_t ignored = write(g_log_fd, line.data(), line.size());
  (void)ignored;  // a lost log line must not end the simulation
}

void SleepMs(int ms) {
  timespec delay = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

// Wall-clock time is used on purpose, so that a sped-up fake clock in the tests moves
// the counter at the same rate as everything else it speeds up.
uint32_t CurrentTicks(uint32_t start_ticks) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t secs = now.tv_sec - g_start_time.tv_sec;
  int64_t nanos = now.tv_nsec - g_start_time.tv_nsec;
  if (nanos < 0) {
    secs -= 1;
    nanos += kNanosPerSecond;
  }
  int64_t elapsed = secs * kTicksPerSecond + nanos * kTicksPerSecond / kNanosPerSecond;
  return start_ticks + static_cast<uint32_t>(elapsed);  // wraps modulo 2^32
}

std::string TickReply(uint32_t ticks) {
  char text[64];
  snprintf(text, sizeof text, "value = %u = 0x%x\r\n%s", ticks, ticks, kPrompt);
  return text;
}

// --- One connection ----------------------------------------------------------------------

// Drops telnet commands from the byte stream, keeping them apart for the log. A state
// machine because a command may be cut between two reads.
class TelnetFilter {
 public:
  std::string Feed(const char* data, size_t len, std::string* commands) {
    std::string out;
    for (size_t i = 0; i < len; ++i) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      if (state_ == kData) {
        if (c == kIac) {
          state_ = kCommand;
          *commands += static_cast<char>(c);
        } else {
          out += static_cast<char>(c);
        }
        continue;
      }
      *commands += static_cast<char>(c);
      if (state_ == kCommand && c == kIac) {  // IAC IAC is a data byte 0xff
        commands->pop_back();
        commands->pop_back();
        out += static_cast<char>(c);
        state_ = kData;
      } else if (state_ == kCommand) {
        state_ = c == kSb ? kSubnegotiation : (c >= kWill ? kOption : kData);
      } else if (state_ == kOption) {
        state_ = kData;
      } else if (state_ == kSubnegotiation && c == kIac) {
        state_ = kSubnegotiationIac;
      } else if (state_ == kSubnegotiationIac) {
        state_ = c == kSe ? kData : kSubnegotiation;
      }
    }
    return out;
  }

 private:
  static constexpr unsigned char kIac = 0xff, kWill = 0xfb, kSb = 0xfa, kSe = 0xf0;
  enum State { kData, kCommand, kOption, kSubnegotiation, kSubnegotiationIac };
  State state_ = kData;
};

class Session {
 public:
  Session(int fd, unsigned long id, const Options& options)
      : fd_(fd), id_(id), options_(options) {}

  void Run() {
    if (options_.fault != Fault::kNoGreet && options_.fault != Fault::kHang &&
        !Send(kGreeting)) {
      return;
    }
    char buf[kReadBytes];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Finish(strerror(errno));
      if (n == 0) {
        if (!pending_.empty()) LogEvent("recv %lu \"%s\"", id_, Escape(pending_).c_str());
        return Finish("eof");
      }
      std::string commands;
      pending_ += telnet_.Feed(buf, static_cast<size_t>(n), &commands);
      if (!commands.empty()) LogEvent("telnet %lu \"%s\"", id_, Escape(commands).c_str());
      if (!TakeLines()) return;
    }
  }

 private:
  enum State { kAwaitUser = 0, kAwaitPassword = 1, kShell = 2 };

  // Hands each complete line to the dialogue. Returns false once the connection is gone.
  bool TakeLines() {
    for (;;) {
      size_t end = pending_.find('\n');
      if (end == std::string::npos && pending_.size() < kMaxLineBytes) return true;
      size_t len = end == std::string::npos ? pending_.size() : end + 1;
      std::string raw = pending_.substr(0, len);
      pending_.erase(0, len);
      LogEvent("recv %lu \"%s\"", id_, Escape(raw).c_str());
      if (!HandleLine(StripLineEnd(raw))) return false;
    }
  }

  static std::string StripLineEnd(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  bool HitsStep(int step) const { return step == options_.step; }

  bool HandleLine(const std::string& line) {
    const int step = state_;
    if (options_.fault == Fault::kHang) return true;
    if (HitsStep(step)) {
      switch (options_.fault) {
        case Fault::kClose:
          Finish("fault");
          return false;
        case Fault::kReset:
          ResetConnection();
          return false;
        case Fault::kFlood:
          Advance(line);
          return Flood();
        default:
          break;
      }
    }
    return Deliver(step, Advance(line));
  }

  // Moves the login state on and returns the shell's normal answer to the line.
  std::string Advance(const std::string& line) {
    switch (state_) {
      case kAwaitUser:
        if (line.empty()) return "login: ";
        if (line != kUser) return kLoginIncorrect;
        state_ = kAwaitPassword;
        return "Password: ";
      case kAwaitPassword:
        state_ = kAwaitUser;
        if (line != kPassword || options_.fault == Fault::kBadPass) return kLoginIncorrect;
        state_ = kShell;
        return std::string("\r\n") + kPrompt;
      case kShell:
        if (line.empty()) return kPrompt;
        if (line != kTickCommand) return kUndefinedSymbol;
        if (options_.fault == Fault::kNoEq) return kValueUnknown;
        if (options_.fault == Fault::kOverflow) return kValueOverflow;
        if (!options_.tick_text.empty()) return Padding() + options_.tick_text + "\r\n" + kPrompt;
        return Padding() + TickReply(CurrentTicks(options_.start_ticks));
    }
    return kUndefinedSymbol;
  }

  // Sends the reply to a step, broken the way the fault asks when it hits this step.
  bool Deliver(int step, const std::string& reply) {
    if (!HitsStep(step)) return Send(reply);
    switch (options_.fault) {
      case Fault::kSplit: {
        size_t cut = SplitPoint(reply, kSteps[step].expected);
        if (!Send(reply.substr(0, cut))) return false;
        SleepMs(kSplitDelayMs);
        return Send(reply.substr(cut));
      }
      case Fault::kGarbage:
        return Send(std::string(kGarbage, sizeof kGarbage - 1));
      case Fault::kPieces: {
        size_t from = 0;
        for (size_t cut : options_.cuts) {
          if (cut <= from || cut >= reply.size()) continue;
          if (!Send(reply.substr(from, cut - from))) return false;
          SleepMs(options_.piece_delay_ms);
          from = cut;
        }
        return Send(reply.substr(from));
      }
      case Fault::kTrickle:
        for (char c : reply) {
          if (!Send(std::string(1, c))) return false;
          SleepMs(kTrickleDelayMs);
        }
        return true;
      default:
        return Send(reply);
    }
  }

  // Lines of '#' as a chatty shell might print before its answer, cut to the size.
  std::string Padding() const {
    std::string out;
    while (out.size() < options_.pad) out += std::string(78, '#') + "\r\n";
    out.resize(options_.pad);
    return out;
  }

  // Where to cut a reply so that the first part ends just before the last bytes of
  // the expected text. A reply without that text is cut in the middle.
  static size_t SplitPoint(const std::string& reply, const std::string& expected) {
    size_t at = reply.find(expected);
    if (at == std::string::npos) return reply.size() / 2;
    size_t tail = expected.size() < kSplitTailBytes ? expected.size() : kSplitTailBytes;
    return at + expected.size() - tail;
  }

  bool Flood() {
    std::string chunk;
    while (chunk.size() < kFloodChunkBytes) chunk += std::string(78, '#') + "\r\n";
    size_t sent = 0;
    bool open = true;
    while (open && sent < kFloodBytes) {
      open = SendRaw(chunk);
      if (open) sent += chunk.size();
    }
    LogEvent("flood %lu %zu", id_, sent);
    if (!open) Finish("peer");
    return open;
  }

  bool Send(const std::string& data) {
    LogEvent("send %lu \"%s\"", id_, Escape(data).c_str());
    if (SendRaw(data)) return true;
    Finish("peer");
    return false;
  }

  // A peer that has gone away (EPIPE, ECONNRESET) ends the session quietly.
  bool SendRaw(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // A zero linger time makes close() abort the connection: the peer gets an RST.
  void ResetConnection() {
    linger abort_on_close = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    Finish("reset");
  }

  void Finish(const char* why) {
    if (fd_ < 0) return;
    LogEvent("close %lu %s", id_, why);
    close(fd_);
    fd_ = -1;
  }

  int fd_;
  const unsigned long id_;
  const Options& options_;
  State state_ = kAwaitUser;
  std::string pending_;
  TelnetFilter telnet_;
};

// --- Command line ------------------------------------------------------------------------

void Usage(FILE* out) {
  fprintf(out,
          "usage: ctrlsim --addr A [--addr B ...] [--port P] [--ticks N | --days-left D "
          "--side A|B]\n"
          "               [--fault MODE] [--step S] [--fail-first N] [--log FILE] "
          "[--ready FILE]\n"
          "  --addr A        listen on loopback address A (127.x.y.z); may be repeated\n"
          "  --port P        TCP port (default 23)\n"
          "  --ticks N       tick count at start (decimal or 0x hex, 32 bits)\n"
          "  --days-left D   start D days (may be fractional) before the side's limit\n"
          "  --side A|B      controller side for --days-left\n"
          "  --fault MODE    none refuse nogreet badpass close split garbage noeq overflow\n"
          "                  hang flood trickle reset pieces dropsyn\n"
          "  --step S        dialogue step the fault hits: 0 user, 1 password, 2 command "
          "(default 2)\n"
          "  --fail-first N  close the first N connections right after accepting them\n"
          "  --cut N         pieces: cut the reply at byte N (repeatable), pausing between\n"
          "  --piece-delay MS  pieces: the pause between pieces (default 1600)\n"
          "  --pad N         N filler bytes before the answer to the tick command\n"
          "  --tick-text T   answer the tick command with T (then CR LF and the prompt)\n"
          "  --log FILE      append one line per event to FILE\n"
          "  --ready FILE    write FILE once listening\n");
}

bool ParseFault(const char* text, Fault* fault) {
  for (const FaultName& entry : kFaultNames) {
    if (strcmp(text, entry.name) == 0) {
      *fault = entry.fault;
      return true;
    }
  }
  return false;
}

// Parses an unsigned number no larger than max: decimal, or hex with a 0x prefix (a
// leading zero does not make it octal).
bool ParseUnsigned(const char* text, unsigned long long max, unsigned long long* value) {
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  if (!isxdigit(static_cast<unsigned char>(*text))) return false;  // no sign, no blank
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, base);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

bool ParseLoopback(const char* text, in_addr* addr) {
  if (inet_pton(AF_INET, text, addr) != 1) return false;
  // Only loopback: the simulated controllers must never answer on a real network.
  return (ntohl(addr->s_addr) >> 24) == 127;
}

bool Bad(const char* what, const char* value) {
  fprintf(stderr, "ctrlsim: %s: %s\n", what, value);
  return false;
}

uint32_t TicksBeforeLimit(uint32_t limit, double days_left) {
  int64_t offset = llround(days_left * static_cast<double>(kTicksPerDay));
  return static_cast<uint32_t>(static_cast<int64_t>(limit) - offset);  // wraps modulo 2^32
}

enum OptionId { kOptAddr = 256, kOptPort, kOptTicks, kOptDaysLeft, kOptSide, kOptFault,
                kOptStep, kOptFailFirst, kOptLog, kOptReady, kOptHelp, kOptCut,
                kOptPieceDelay, kOptPad, kOptTickText };

// Fills options from argv. Returns false (after saying why) when they are unusable.
bool ParseOptions(int argc, char** argv, Options* options, bool* help) {
  static const option kLongOptions[] = {
      {"addr", required_argument, nullptr, kOptAddr},
      {"port", required_argument, nullptr, kOptPort},
      {"ticks", required_argument, nullptr, kOptTicks},
      {"days-left", required_argument, nullptr, kOptDaysLeft},
      {"side", required_argument, nullptr, kOptSide},
      {"fault", required_argument, nullptr, kOptFault},
      {"step", required_argument, nullptr, kOptStep},
      {"fail-first", required_argument, nullptr, kOptFailFirst},
      {"log", required_argument, nullptr, kOptLog},
      {"ready", required_argument, nullptr, kOptReady},
      {"help", no_argument, nullptr, kOptHelp},
      {"cut", required_argument, nullptr, kOptCut},
      {"piece-delay", required_argument, nullptr, kOptPieceDelay},
      {"pad", required_argument, nullptr, kOptPad},
      {"tick-text", required_argument, nullptr, kOptTickText},
      {nullptr, 0, nullptr, 0},
  };
  bool have_ticks = false, have_days = false;
  double days_left = 0;
  char side = 0;
  unsigned long long number = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "", kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case kOptAddr: {
        in_addr addr;
        if (!ParseLoopback(optarg, &addr)) return Bad("not an IPv4 loopback address", optarg);
        options->addrs.push_back(addr);
        options->addr_texts.push_back(optarg);
        break;
      }
      case kOptPort:
        if (!ParseUnsigned(optarg, 65535, &number) || number == 0) return Bad("bad port", optarg);
        options->port = static_cast<int>(number);
        break;
      case kOptTicks:
        if (!ParseUnsigned(optarg, UINT32_MAX, &number)) return Bad("bad tick count", optarg);
        options->start_ticks = static_cast<uint32_t>(number);
        have_ticks = true;
        break;
      case kOptDaysLeft: {
        char* end = nullptr;
        days_left = strtod(optarg, &end);
        if (*optarg == '\0' || *end != '\0' || !isfinite(days_left) ||
            fabs(days_left) > kMaxDaysLeft) {
          return Bad("bad day count", optarg);
        }
        have_days = true;
        break;
      }
      case kOptSide:
        if (strcmp(optarg, "A") != 0 && strcmp(optarg, "B") != 0) return Bad("bad side", optarg);
        side = optarg[0];
        break;
      case kOptFault:
        if (!ParseFault(optarg, &options->fault)) return Bad("unknown fault mode", optarg);
        break;
      case kOptStep:
        if (!ParseUnsigned(optarg, kStepCount - 1, &number)) return Bad("bad step", optarg);
        options->step = static_cast<int>(number);
        break;
      case kOptFailFirst:
        if (!ParseUnsigned(optarg, ULONG_MAX, &number)) return Bad("bad count", optarg);
        options->fail_first = static_cast<unsigned long>(number);
        break;
      case kOptCut:
        if (!ParseUnsigned(optarg, kMaxLineBytes * 16, &number)) return Bad("bad cut", optarg);
        options->cuts.push_back(static_cast<size_t>(number));
        break;
      case kOptPieceDelay:
        if (!ParseUnsigned(optarg, 60000, &number)) return Bad("bad delay", optarg);
        options->piece_delay_ms = static_cast<int>(number);
        break;
      case kOptPad:
        if (!ParseUnsigned(optarg, kMaxLineBytes * 16, &number)) return Bad("bad pad", optarg);
        options->pad = static_cast<size_t>(number);
        break;
      case kOptTickText:
        if (optarg[0] == '\0') return Bad("empty text", "--tick-text");
        options->tick_text = optarg;
        break;
      case kOptLog:
        options->log_path = optarg;
        break;
      case kOptReady:
        options->ready_path = optarg;
        break;
      case kOptHelp:
        *help = true;
        return true;
      default:
        return false;  // getopt_long has said what was wrong
    }
  }
  if (optind < argc) return Bad("unexpected argument", argv[optind]);
  if (options->addrs.empty()) return Bad("missing option", "--addr");
  if (have_ticks && have_days) return Bad("options exclude each other", "--ticks, --days-left");
  if (have_days != (side != 0)) return Bad("options go together", "--days-left, --side");
  std::sort(options->cuts.begin(), options->cuts.end());
  if (have_days) {
    options->start_ticks = TicksBeforeLimit(side == 'A' ? kLimitSideA : kLimitSideB, days_left);
  }
  return true;
}

// --- Listening and serving ---------------------------------------------------------------

int OpenListener(const in_addr& addr, const std::string& addr_text, int port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "ctrlsim: socket: %s\n", strerror(errno));
    return -1;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr = addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(fd, backlog) != 0) {
    fprintf(stderr, "ctrlsim: cannot listen on %s:%d: %s\n", addr_text.c_str(), port,
            strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// Writes the ready file under a temporary name first, so that a reader never sees it
// half written.
bool WriteReadyFile(const std::string& path) {
  const std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (f == nullptr) {
    fprintf(stderr, "ctrlsim: %s: %s\n", tmp.c_str(), strerror(errno));
    return false;
  }
  int written = fprintf(f, "%ld\n", static_cast<long>(getpid()));
  if (fclose(f) != 0 || written < 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    fprintf(stderr, "ctrlsim: %s: %s\n", path.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string SocketAddress(int fd, bool peer) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char text[INET_ADDRSTRLEN] = "?";
  if (rc == 0) inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return text;
}

// The connection's own process: it dies with the simulator and on its stop signals.
void RunChild(int fd, unsigned long id, const Options& options,
              const std::vector<int>& listeners, pid_t parent) {
  for (int listener : listeners) close(listener);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  Session(fd, id, options).Run();
  _exit(0);
}

class Server {
 public:
  Server(const Options& options, std::vector<int> listeners)
      : options_(options), listeners_(std::move(listeners)) {}

  // Serves until a stop signal. The signals stay blocked except inside ppoll, so that
  // none can slip in between the check of the flags and the wait.
  void Run(const sigset_t& wait_mask) {
    std::vector<pollfd> fds;
    for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
    while (!g_stop) {
      int n = ppoll(fds.data(), fds.size(), nullptr, &wait_mask);
      if (g_child_exited) ReapChildren();
      if (n <= 0) continue;
      for (const pollfd& p : fds) {
        if (p.revents & POLLIN) Accept(p.fd);
      }
    }
    StopChildren();
  }

 private:
  void Accept(int listener) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;  // the peer gave up already, or nothing left to take
    unsigned long id = ++accepted_;
    LogEvent("conn %lu from %s to %s", id, SocketAddress(fd, true).c_str(),
             SocketAddress(fd, false).c_str());
    if (id <= options_.fail_first) {
      LogEvent("close %lu fail-first", id);
      close(fd);
      return;
    }
    pid_t pid = fork();
    if (pid == 0) RunChild(fd, id, options_, listeners_, parent_);
    if (pid < 0) {
      LogEvent("close %lu fork: %s", id, strerror(errno));
    } else {
      children_.insert(pid);
    }
    close(fd);
  }

  void ReapChildren() {
    g_child_exited = 0;
    pid_t pid;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) children_.erase(pid);
  }

  void StopChildren() {
    for (pid_t pid : children_) kill(pid, SIGTERM);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    children_.clear();
  }

  const Options& options_;
  std::vector<int> listeners_;
  std::set<pid_t> children_;
  unsigned long accepted_ = 0;
  const pid_t parent_ = getpid();
};

// Blocks the signals the server waits for and returns the mask to wait with.
sigset_t InstallSignalHandlers() {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnChildSignal;
  sa.sa_flags = SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
  sigset_t blocked, wait_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGCHLD);
  sigprocmask(SIG_BLOCK, &blocked, &wait_mask);
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGINT);
  sigdelset(&wait_mask, SIGCHLD);
  return wait_mask;
}

bool OpenLog(const std::string& path) {
  if (path.empty()) return true;
  g_log_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_log_fd >= 0) return true;
  fprintf(stderr, "ctrlsim: %s: %s\n", path.c_str(), strerror(errno));
  return false;
}

// A listener that is never served, with its accept queue filled by a connection of
// our own: the kernel drops every further connection request, as a firewall that
// drops them would, and a client's connect hangs unanswered. The descriptors stay
// open for the simulator's life.
bool OpenDroppingListener(const in_addr& addr, const std::string& addr_text, int port) {
  int fd = OpenListener(addr, addr_text, port, 0);
  if (fd < 0) return false;
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr = addr;
  if (filler < 0 || connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    fprintf(stderr, "ctrlsim: cannot fill the queue of %s:%d: %s\n", addr_text.c_str(), port,
            strerror(errno));
    return false;
  }
  LogEvent("dropsyn %s:%d", addr_text.c_str(), port);
  return true;
}

// Opens every listener, or none: a refusing controller listens nowhere.
bool OpenListeners(const Options& options, std::vector<int>* listeners) {
  for (size_t i = 0; i < options.addrs.size(); ++i) {
    const char* addr = options.addr_texts[i].c_str();
    if (options.fault == Fault::kRefuse) {
      LogEvent("refuse %s:%d", addr, options.port);
      continue;
    }
    if (options.fault == Fault::kDropSyn) {
      if (!OpenDroppingListener(options.addrs[i], options.addr_texts[i], options.port))
        return false;
      continue;
    }
    int fd = OpenListener(options.addrs[i], options.addr_texts[i], options.port, kListenBacklog);
    if (fd < 0) return false;
    listeners->push_back(fd);
    LogEvent("listen %s:%d", addr, options.port);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  clock_gettime(CLOCK_REALTIME, &g_start_time);

  Options options;
  bool help = false;
  if (!ParseOptions(argc, argv, &options, &help)) {
    Usage(stderr);
    return 2;
  }
  if (help) {
    Usage(stdout);
    return 0;
  }

  sigset_t wait_mask = InstallSignalHandlers();
  std::vector<int> listeners;
  if (!OpenLog(options.log_path) || !OpenListeners(options, &listeners)) return 1;
  if (!options.ready_path.empty() && !WriteReadyFile(options.ready_path)) return 1;
  LogEvent("ready");

  Server(options, std::move(listeners)).Run(wait_mask);
  LogEvent("stop");
  return 0;
}
