// The setup program in a real window: an X server of its own (Xvfb) with a Japanese
// font, the robot clicking through an installation and into the address addition
// dialog, and a screenshot of each dialog and message box kept under the build
// directory (KO_SCREENSHOT_DIR) for people to look at.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include "ko_test.h"
#include "setup_world.h"

namespace {

namespace fs = std::filesystem;

bool OnPath(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Counts the pixels in the rectangle that are much darker than the dialog's
// background: text drawn in a label or on a button.
int DarkPixels(const QImage& image, const QRect& rect) {
  int dark = 0;
  for (int y = rect.top(); y <= rect.bottom() && y < image.height(); ++y)
    for (int x = rect.left(); x <= rect.right() && x < image.width(); ++x)
      dark += qGray(image.pixel(x, y)) < 110;
  return dark;
}

class SetupWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "import", "fc-list"})
      if (!OnPath(program)) GTEST_SKIP() << program << " is not installed";
    ko::ScopedTempDir probe;
    const std::string fonts = probe.Path("fonts.txt");
    ko::Child list({"/usr/bin/fc-list", ":lang=ja", "family"}, {}, fonts);
    list.Wait(30);
    if (ko::ReadFile(fonts).value_or("").empty()) GTEST_SKIP() << "no Japanese font installed";

    ASSERT_EQ("", world_.error());
    ASSERT_TRUE(world_.MakeStandinPayload()) << world_.error();
    // Xvfb picks a free display and names it on its standard output.
    const std::string out = world_.temp().Path("xvfb.txt");
    xvfb_ = ko::Child({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24",
                       "-nolisten", "tcp"},
                      {}, out);
    ASSERT_TRUE(ko::WaitUntil(
        [&] {
          const std::string text = ko::ReadFile(out).value_or("");
          std::istringstream in(text);
          std::string line;
          while (std::getline(in, line))
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
              display_ = ":" + line;
              return true;
            }
          return false;
        },
        20))
        << ko::ReadFile(out).value_or("");
    shots_ = std::string(KO_SCREENSHOT_DIR);
    fs::create_directories(shots_);
  }

  // Runs the setup program in the window system, in real time; every message box is
  // kept in box_dir when one is given.
  ks::DriveResult Drive(const std::vector<std::string>& steps, const std::string& box_dir) {
    std::vector<std::string> env = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display_};
    if (!box_dir.empty()) {
      fs::remove_all(box_dir);
      fs::create_directories(box_dir);
      env.push_back("KO_DRIVE_SHOTS=" + box_dir);
    }
    return world_.Drive(steps, 90, true, env);
  }

  std::string Shot(const std::string& name) const { return shots_ + "/" + name; }

  ks::World world_;
  ko::Child xvfb_;
  std::string display_;
  std::string shots_;
};

TEST_F(SetupWindow, DialogsRenderTheirJapaneseTexts) {
  for (const char* name : {"main.png", "input-data.png", "input-data-filled.png",
                           "input-data-add.png"})
    fs::remove(Shot(name));

  ks::DriveResult install = Drive({"shot KelvoOrvisk_SETUP " + Shot("main.png"),
                                   "click KelvoOrvisk_SETUP.InstallButton",
                                   "shot InputData " + Shot("input-data.png"),
                                   "type InputData.IPA_Edit 127.0.0.2",
                                   "type InputData.IPB_Edit 127.0.0.3",
                                   "shot InputData " + Shot("input-data-filled.png"),
                                   // Install before Register: refused with a message.
                                   "click InputData.InstButton",
                                   "click InputData.TourokuButton",
                                   "click InputData.InstButton"},
                                  Shot("install-boxes"));
  ASSERT_TRUE(install.ExitedZero()) << install.record << install.output;
  ASSERT_EQ(2u, install.boxes.size()) << install.record;

  ks::DriveResult add = Drive({"click KelvoOrvisk_SETUP.IPAddButton",
                               "shot InputDataAdd " + Shot("input-data-add.png"),
                               "close InputDataAdd"},
                              "");
  ASSERT_TRUE(add.ExitedZero()) << add.record << add.output;

  struct Expect {
    const char* file;
    QSize size;
    QRect text;  // a label whose Japanese text must have been drawn
  } shots[] = {
      {"main.png", {612, 154}, {10, 0, 400, 20}},
      {"input-data.png", {566, 219}, {20, 20, 520, 20}},
      {"input-data-filled.png", {566, 219}, {260, 100, 250, 21}},
      {"input-data-add.png", {565, 218}, {20, 60, 520, 20}},
      {"install-boxes/box-1.png", QSize(), {60, 10, 300, 40}},  // the refusal
      {"install-boxes/box-2.png", QSize(), {60, 10, 200, 20}},  // the success
  };
  for (const Expect& e : shots) {
    SCOPED_TRACE(e.file);
    QImage image;
    ASSERT_TRUE(image.load(QString::fromStdString(Shot(e.file))));
    if (e.size.isValid()) {
      EXPECT_EQ(e.size, image.size());
    }
    // Drawn glyphs, not an empty strip: the font has the characters.
    EXPECT_GT(DarkPixels(image, e.text), 100);
  }
}

}  // namespace
