// The trace log writer on a scratch file: creation, columns, rotation and files that
// someone else cut short, extended or filled with NUL bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "KelvoOrvisk00.h"
#include "Trace.h"
#include "ko_test.h"

namespace {

// TZ is set to UTC so that stamps do not depend on the host's zone. gcTraceName points at a
// scratch file.
class TraceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    snprintf(gcTraceName, sizeof(gcTraceName), "%s", path_.c_str());
    giFileSize = 1;
  }
  // A file that does not exist reads as "".
  std::string Image() const { return ko::ReadFile(path_).value_or(""); }

  ko::ScopedTempDir dir_;
  std::string path_ = dir_.Path("KelvoOrvisk.log");
};

// The first write creates a file of kTraceFileSize bytes. Slot 0 holds the record and every byte
// after its 256 is a blank.
TEST_F(TraceLog, FirstWriteMakesAFullSizeFileOfBlanks) {
  ASSERT_EQ(1, iTrcWriteLog("Info", "hello"));
  std::string image = Image();
  ASSERT_EQ(ko::kTraceFileSize, image.size());
  EXPECT_EQ(std::string(ko::kTraceFileSize - 256, ' '), image.substr(256));
  auto records = ko::ParseTraceLog(image);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("Info", records[0].level);
  EXPECT_EQ("hello", records[0].text);
  auto stamp = ko::TraceStampSeconds(records[0].stamp);
  ASSERT_TRUE(stamp.has_value()) << records[0].stamp;
  // The stamp must lie within 5 seconds of the clock.
  EXPECT_NEAR(ko::Now(), *stamp, 5);
}

// A record is 256 bytes: 254 bytes of text padded with blanks, then CR LF. The 23-character stamp
// is followed by a blank and the level padded to 11 characters. The text therefore starts at byte
// 35, and 250 'x' are cut to 254 − 35 = 219. The third argument, 7, appears as the milliseconds
// ".007". With a null level and text only the stamp remains.
TEST(TraceRecord, FixedColumns) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string long_text(250, 'x');
  struct {
    const char* level;
    const char* text;
    std::string line;  // the first 254 bytes
  } cases[] = {
      {"War", "w", "2025/12/12 00:00:01.007 War        w"},
      {"Info", "i", "2025/12/12 00:00:01.007 Info       i"},
      {"Err", "e", "2025/12/12 00:00:01.007 Err        e"},
      {nullptr, nullptr, "2025/12/12 00:00:01.007"},
      {"Info", long_text.c_str(), "2025/12/12 00:00:01.007 Info       " + std::string(219, 'x')},
  };
  for (const auto& c : cases) {
    char record[256];
    vTrcBuildRecord(record, 1765497601, 7, c.level, c.text);
    std::string expect = c.line + std::string(254 - c.line.size(), ' ') + "\r\n";
    EXPECT_EQ(expect, std::string(record, sizeof(record))) << (c.level ? c.level : "null");
  }
}

// Consecutive writes take slots 0, 1 and 2 in order.
TEST_F(TraceLog, RecordsFollowEachOtherFromSlotZero) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(1, iTrcWriteLog("Err", std::to_string(i).c_str()));
  auto records = ko::ReadTraceLog(path_);
  ASSERT_EQ(3u, records.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(i, records[i].slot);
    EXPECT_EQ(std::to_string(i), records[i].text);
  }
}

// With every slot full, the records move up by one slot: "old 0" is lost and the newest record
// takes the last slot. The file keeps its size.
TEST_F(TraceLog, FullLogDropsTheOldestRecord) {
  std::string image;
  for (size_t i = 0; i < ko::kTraceSlots; ++i)
    image += ko::MakeTraceRecord("2025/12/12 00:00:00.000", "Info", "old " + std::to_string(i));
  ASSERT_TRUE(ko::WriteFile(path_, image));
  ASSERT_EQ(1, iTrcWriteLog("War", "newest"));
  auto records = ko::ReadTraceLog(path_);
  ASSERT_EQ(ko::kTraceSlots, records.size());
  EXPECT_EQ("old 1", records[0].text);
  EXPECT_EQ("old 4095", records[4094].text);
  EXPECT_EQ("newest", records[4095].text);
  EXPECT_EQ(ko::kTraceFileSize, static_cast<size_t>(ko::FileSize(path_)));
}

// For a file of the wrong size, whole and partial records before the new slot are kept, with
// blanks padding a short file. Bytes beyond the full size are dropped, including any records
// there, and the new record goes to the first free slot.
TEST_F(TraceLog, FileOfTheWrongSizeIsBroughtToOneMebibyte) {
  const std::string rec0 = ko::MakeTraceRecord("2025/12/12 00:00:00.000", "Info", "kept 0");
  const std::string rec1 = ko::MakeTraceRecord("2025/12/12 00:00:00.000", "Info", "kept 1");
  struct {
    const char* name;
    std::string content;
    size_t new_slot;
  } cases[] = {
      {"empty", "", 0},
      {"two records", rec0 + rec1, 2},
      {"cut inside a record", rec0 + rec1.substr(0, 100), 2},
      {"grown past the end", rec0 + std::string(ko::kTraceFileSize + 5000, ' '), 1},
      {"grown with records past the end",
       std::string(ko::kTraceFileSize, ' ') + rec0 + rec1, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ko::WriteFile(path_, c.content));
    ASSERT_EQ(1, iTrcWriteLog("Err", "new")) << c.name;
    std::string image = Image();
    ASSERT_EQ(ko::kTraceFileSize, image.size()) << c.name;
    // The expected prefix is the old content up to the new slot, padded with blanks where the file
    // was shorter.
    std::string kept = c.content.substr(0, std::min(c.content.size(), c.new_slot * 256));
    kept.resize(c.new_slot * 256, ' ');
    EXPECT_EQ(kept, image.substr(0, c.new_slot * 256))
        << c.name << ": records before the new one are kept";
    auto records = ko::ParseTraceLog(image);
    ASSERT_FALSE(records.empty()) << c.name;
    EXPECT_EQ(c.new_slot, records.back().slot) << c.name;
    EXPECT_EQ("new", records.back().text) << c.name;
    EXPECT_EQ(std::string(ko::kTraceFileSize - (c.new_slot + 1) * 256, ' '),
              image.substr((c.new_slot + 1) * 256))
        << c.name << ": the space after the new record is blank";
  }
}

// A slot counts as free when it is all NUL bytes, all blanks, or blanks followed by NUL bytes. The
// new record goes into the first free slot and the bytes before it stay as they were.
TEST_F(TraceLog, FreeSlotsAreFoundWhereverTheyAre) {
  const std::string rec = ko::MakeTraceRecord("2025/12/12 00:00:00.000", "Info", "r");
  struct {
    const char* name;
    std::string content;
    size_t new_slot;
  } cases[] = {
      {"NUL bytes throughout", std::string(ko::kTraceFileSize, '\0'), 0},
      {"gap between records", rec + std::string(256, ' ') + rec, 1},
      {"blanks then a NUL count as free", rec + std::string(10, ' ') + std::string(246, '\0'), 1},
  };
  for (auto& c : cases) {
    // Each layout is padded to full size, so only the listed bytes differ from a blank file.
    c.content.resize(ko::kTraceFileSize, ' ');
    ASSERT_TRUE(ko::WriteFile(path_, c.content));
    ASSERT_EQ(1, iTrcWriteLog("Info", "new")) << c.name;
    std::string image = Image();
    EXPECT_EQ("new", ko::ParseTraceLog(image.substr(c.new_slot * 256, 256)).at(0).text)
        << c.name;
    EXPECT_EQ(c.content.substr(0, c.new_slot * 256), image.substr(0, c.new_slot * 256)) << c.name;
  }
}

// iTrcWriteLog returns 0 when the file cannot be made, as it does for a path inside a missing
// directory.
TEST_F(TraceLog, WriteFailsWhenTheFileCannotBeMade) {
  snprintf(gcTraceName, sizeof(gcTraceName), "%s/no/such/dir/KelvoOrvisk.log",
           dir_.path().c_str());
  EXPECT_EQ(0, iTrcWriteLog("Err", "lost"));
  // A directory in the way can be neither opened for writing nor replaced.
  snprintf(gcTraceName, sizeof(gcTraceName), "%s", dir_.path().c_str());
  EXPECT_EQ(0, iTrcWriteLog("Err", "lost"));
}

}  // namespace
