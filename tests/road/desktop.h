// A desktop of the test's own: an X server (Xvfb) with nothing on it but the windows
// the programs under test open, and the operator's hands and eyes on it. xdotool finds
// windows, moves the pointer, clicks and types; xclip reads what a window copied to the
// clipboard; ImageMagick's import takes screenshots. There is no window manager, so
// windows sit where their programs put them, without frames, and may overlap.
#ifndef KO_TESTS_ROAD_DESKTOP_H
#define KO_TESTS_ROAD_DESKTOP_H

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ko_test.h"

namespace road {

// One visible top-level window.
struct Window {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  pid_t pid = -1;  // from _NET_WM_PID; -1 when the window names none
  std::string name;
};

// The programs this needs that are missing, by name; empty when all are there.
std::vector<std::string> MissingDesktopPrograms();

class Desktop {
 public:
  Desktop();
  // Ends the X server with SIGTERM, so that it removes its lock file and socket from the
  // shared /tmp.
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Empty when the X server runs; otherwise what failed.
  const std::string& error() const { return error_; }
  // "DISPLAY=:n", for the environment of the programs under test.
  std::string DisplayVariable() const { return "DISPLAY=" + display_; }
  // Whether the X server still runs, and what it said, for failure messages.
  std::string Describe();

  // ---- Eyes ----
  // The visible windows that `xdotool search --onlyvisible <criteria>` finds.
  std::vector<Window> Search(const std::vector<std::string>& criteria);
  // The visible windows of one process.
  std::vector<Window> WindowsOf(pid_t pid) { return Search({"--pid", std::to_string(pid)}); }
  // Polls until a window that the criteria find satisfies the condition.
  std::optional<Window> WaitFor(const std::vector<std::string>& criteria,
                                const std::function<bool(const Window&)>& condition,
                                double seconds);
  // Polls until the window is no longer visible.
  bool WaitGone(const Window& window, double seconds);
  // Raises the window above the others and saves it as a PNG.
  bool Shot(const Window& window, const std::string& path);
  // What the window puts on the clipboard on Ctrl+A, Ctrl+C after a click at (x, y):
  // for a message box, its text. Empty when nothing came.
  std::string CopyText(const Window& window, int x, int y);

  // ---- Hands ----
  // Moves the pointer to (x, y) inside the window and clicks the first button.
  bool Click(const Window& window, int x, int y);
  // Clicks into the field at (x, y) and types the text there, key by key.
  bool Type(const Window& window, int x, int y, const std::string& text);
  // Gives the window the keyboard and presses the key ("Return", "ctrl+a").
  bool Key(const Window& window, const std::string& key);

 private:
  // Runs an X client on the display and returns its standard output, or nothing when
  // it failed or hung.
  std::optional<std::string> Run(const std::vector<std::string>& argv, double seconds = 20);
  bool Fail(const std::string& what);

  ko::ScopedTempDir temp_;
  ko::Child xvfb_;
  bool xkb_mounted_ = false;
  std::string display_;
  int serial_ = 0;
  std::string error_;
};

}  // namespace road

#endif
