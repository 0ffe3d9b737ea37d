#include "desktop.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace road {

namespace {

constexpr char kXvfb[] = "/usr/bin/Xvfb";
constexpr char kXdotool[] = "/usr/bin/xdotool";
constexpr char kXclip[] = "/usr/bin/xclip";
constexpr char kImport[] = "/usr/bin/import";
// Where the X server writes the keymaps it compiles.
constexpr char kXkbOutputDir[] = "/var/lib/xkb";

// How often a wait looks at the screen again: each look runs xdotool.
constexpr useconds_t kPollMicros = 150 * 1000;
// A raised window has to draw the parts that were hidden before it can be captured.
constexpr useconds_t kRedrawMicros = 400 * 1000;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool StartsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

}  // namespace

std::vector<std::string> MissingDesktopPrograms() {
  std::vector<std::string> missing;
  for (const char* program : {kXvfb, kXdotool, kXclip, kImport, "/usr/bin/zenity"})
    if (access(program, X_OK) != 0) missing.push_back(program);
  return missing;
}

Desktop::Desktop() {
  if (temp_.path().empty()) {
    Fail("no temporary directory");
    return;
  }
  // The X server compiles its keymap into /var/lib/xkb under a name made of its display
  // number. Servers of tests running side by side, each in namespaces of its own, may
  // take the same number and then spoil each other's keymap: this one gets a private
  // directory there.
  if (!ko::InPrivateNamespaces()) {
    Fail("not in private namespaces: refusing to mount over " + std::string(kXkbOutputDir));
    return;
  }
  if (access(kXkbOutputDir, F_OK) == 0) {
    if (mount("ko-road", kXkbOutputDir, "tmpfs", 0, "mode=755") != 0) {
      Fail(std::string("mount tmpfs on ") + kXkbOutputDir + ": " + strerror(errno));
      return;
    }
    xkb_mounted_ = true;
  }
  // Xvfb picks a free display and names it on its standard output. It must not reset
  // whenever its last client leaves: between two xdotool runs there may be none, and a
  // program that connects during the reset is turned away.
  const std::string out = temp_.Path("xvfb.txt");
  xvfb_ = ko::Child(
      {kXvfb, "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"}, {},
      out);
  const bool up = ko::WaitUntil(
      [&] {
        for (const std::string& line : Lines(ko::ReadFile(out).value_or(""))) {
          if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
            display_ = ":" + line;
            return true;
          }
        }
        return false;
      },
      30);
  if (!up) Fail("Xvfb did not start: " + ko::ReadFile(out).value_or(""));
}

std::string Desktop::Describe() {
  return "X server on " + display_ + (xvfb_.Running() ? " running" : " ended") + ", output:\n" +
         ko::ReadFile(temp_.Path("xvfb.txt")).value_or("");
}

Desktop::~Desktop() {
  if (xvfb_.Signal(SIGTERM)) xvfb_.Wait(5);
  xvfb_ = ko::Child();
  if (xkb_mounted_) umount2(kXkbOutputDir, MNT_DETACH);
}

bool Desktop::Fail(const std::string& what) {
  if (error_.empty()) error_ = what;
  return false;
}

std::optional<std::string> Desktop::Run(const std::vector<std::string>& argv, double seconds) {
  const std::string out = temp_.Path("x-" + std::to_string(++serial_) + ".txt");
  const pid_t pid = ko::Spawn(argv, {DisplayVariable()}, out);
  if (pid <= 0) return std::nullopt;
  const std::optional<int> status = ko::WaitExit(pid, seconds);
  if (!status) {
    ko::Kill(pid, SIGKILL);
    ko::WaitExit(pid, 5);
  }
  std::optional<std::string> text = ko::ReadFile(out);
  unlink(out.c_str());
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return text;
}

std::vector<Window> Desktop::Search(const std::vector<std::string>& criteria) {
  std::vector<std::string> argv = {kXdotool, "search", "--onlyvisible"};
  argv.insert(argv.end(), criteria.begin(), criteria.end());
  std::vector<Window> windows;
  // xdotool fails when nothing matches: that is an empty list.
  for (const std::string& line : Lines(Run(argv).value_or(""))) {
    char* end = nullptr;
    const unsigned long id = strtoul(line.c_str(), &end, 10);
    if (line.empty() || *end != '\0') continue;
    const std::string id_text = std::to_string(id);
    // The window may be gone by now; the pid comes last, as a window without one
    // ends the chain.
    const std::optional<std::string> about =
        Run({kXdotool, "getwindowgeometry", "--shell", id_text, "getwindowname", id_text,
             "getwindowpid", id_text});
    const std::vector<std::string> fields = Lines(
        about ? *about
              : Run({kXdotool, "getwindowgeometry", "--shell", id_text, "getwindowname", id_text})
                    .value_or(""));
    Window window;
    window.id = id;
    int after_geometry = -1;
    for (size_t i = 0; i < fields.size(); ++i) {
      const std::string& f = fields[i];
      if (StartsWith(f, "X=")) window.x = atoi(f.c_str() + 2);
      if (StartsWith(f, "Y=")) window.y = atoi(f.c_str() + 2);
      if (StartsWith(f, "WIDTH=")) window.width = atoi(f.c_str() + 6);
      if (StartsWith(f, "HEIGHT=")) window.height = atoi(f.c_str() + 7);
      if (StartsWith(f, "SCREEN=")) after_geometry = static_cast<int>(i) + 1;
    }
    if (after_geometry < 0) continue;
    if (static_cast<size_t>(after_geometry) < fields.size()) window.name = fields[after_geometry];
    if (about && static_cast<size_t>(after_geometry) + 1 < fields.size())
      window.pid = atoi(fields[after_geometry + 1].c_str());
    windows.push_back(window);
  }
  return windows;
}

std::optional<Window> Desktop::WaitFor(const std::vector<std::string>& criteria,
                                       const std::function<bool(const Window&)>& condition,
                                       double seconds) {
  const double deadline = ko::Now() + seconds;
  do {
    for (const Window& window : Search(criteria))
      if (condition(window)) return window;
    usleep(kPollMicros);
  } while (ko::Now() < deadline);
  return std::nullopt;
}

bool Desktop::WaitGone(const Window& window, double seconds) {
  const double deadline = ko::Now() + seconds;
  do {
    bool seen = false;
    for (const Window& w : Search({"--name", ""})) seen = seen || w.id == window.id;
    if (!seen) return true;
    usleep(kPollMicros);
  } while (ko::Now() < deadline);
  return false;
}

bool Desktop::Shot(const Window& window, const std::string& path) {
  const std::string id = std::to_string(window.id);
  if (!Run({kXdotool, "windowraise", id})) return false;
  usleep(kRedrawMicros);
  return Run({kImport, "-window", id, path}).has_value();
}

std::string Desktop::CopyText(const Window& window, int x, int y) {
  // The click gives the text the keyboard; what it selected is replaced by Ctrl+A. On a
  // loaded machine the program may take the keys before the click: then nothing is
  // copied, and the operator tries again.
  const std::string id = std::to_string(window.id);
  std::string text;
  for (int attempt = 0; attempt < 3 && text.empty(); ++attempt) {
    if (!Click(window, x, y) ||
        !Run({kXdotool, "windowfocus", id, "sleep", "0.2", "key", "ctrl+a", "key", "ctrl+c"}))
      continue;
    ko::WaitUntil(
        [&] {
          text = Run({kXclip, "-o", "-selection", "clipboard"}, 5).value_or("");
          return !text.empty();
        },
        3);
  }
  return text;
}

bool Desktop::Click(const Window& window, int x, int y) {
  return Run({kXdotool, "mousemove", "--window", std::to_string(window.id), std::to_string(x),
              std::to_string(y), "sleep", "0.1", "click", "1"})
      .has_value();
}

bool Desktop::Type(const Window& window, int x, int y, const std::string& text) {
  return Click(window, x, y) &&
         Run({kXdotool, "sleep", "0.1", "type", "--delay", "40", text}).has_value();
}

bool Desktop::Key(const Window& window, const std::string& key) {
  return Run({kXdotool, "windowfocus", std::to_string(window.id), "sleep", "0.2", "key", key})
      .has_value();
}

}  // namespace road
