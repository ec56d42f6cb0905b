/*
 * Tests the change batch format and the directory watcher on real directories. Batches are decoded
 * by `parse` into `Record` values, so that tests compare actions and names instead of bytes. The
 * watcher tests change files under a temporary root and collect records with `readUntil`, which
 * ignores order and repeats, since the same entry may be reported by an event and by a walk of its
 * directory. To show that something is not reported, a test makes that change first and a reported
 * one last, then waits for the last.
 */
#include "internal/platform/dirwatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "internal/testing/testing.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

// One decoded change. The ordering is for the std::set in `readUntil`, the equality for the gmock
// matchers.
struct Record {
  uint32_t action = 0;
  std::string name;
  bool operator<(const Record& o) const {
    return std::tie(action, name) < std::tie(o.action, o.name);
  }
  bool operator==(const Record&) const = default;
};

// Found by GoogleTest through argument-dependent lookup, so failures show "action:name" instead of
// raw object bytes.
void PrintTo(const Record& r, std::ostream* os) { *os << r.action << ":" << r.name; }

// Reads a little-endian 32-bit value. The caller makes sure that four bytes exist at `at`; the
// cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the higher bits.
uint32_t u32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  }
  return v;
}

// The records of a batch, names turned back into their bytes (lone surrogates U+DC80..U+DCFF
// back to the byte they carry).
std::vector<Record> parse(std::string_view b) {
  std::vector<Record> out;
  // A record is a 12-byte header (offset to the next record, action, name length in bytes)
  // followed by the name in UTF-16LE.
  for (size_t off = 0; off + 12 <= b.size();) {
    uint32_t next = u32(b, off);
    Record r{u32(b, off + 4), ""};
    uint32_t len = u32(b, off + 8);
    EXPECT_LE(off + 12 + len, b.size());
    for (size_t i = 0; i + 1 < len; i += 2) {
      uint32_t u = static_cast<unsigned char>(b[off + 12 + i]) |
                   (static_cast<unsigned char>(b[off + 13 + i]) << 8);
      // A high surrogate is joined with the unit after it only if that unit still lies inside the
      // name.
      if (u >= 0xd800 && u <= 0xdbff && i + 3 < len) {
        uint32_t lo = static_cast<unsigned char>(b[off + 14 + i]) |
                      (static_cast<unsigned char>(b[off + 15 + i]) << 8);
        // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
        // Steps over the low surrogate; the loop's own step covers the high one.
        i += 2;
      } else if (u >= 0xdc80 && u <= 0xdcff) {
        // An escaped byte goes back as it was, U+DCFF as 0xFF, and must not reach the UTF-8
        // encoding below.
        r.name += static_cast<char>(u - 0xdc00);
        continue;
      }
      if (u < 0x80) {
        r.name += static_cast<char>(u);
      } else if (u < 0x800) {
        r.name += static_cast<char>(0xc0 | (u >> 6));
        r.name += static_cast<char>(0x80 | (u & 0x3f));
      } else if (u < 0x10000) {
        r.name += static_cast<char>(0xe0 | (u >> 12));
        r.name += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
        r.name += static_cast<char>(0x80 | (u & 0x3f));
      } else {
        r.name += static_cast<char>(0xf0 | (u >> 18));
        r.name += static_cast<char>(0x80 | ((u >> 12) & 0x3f));
        r.name += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
        r.name += static_cast<char>(0x80 | (u & 0x3f));
      }
    }
    out.push_back(std::move(r));
    EXPECT_EQ(next % 4, 0u);
    // Zero marks the last record; going on would decode the same one forever.
    if (next == 0) {
      break;
    }
    off += next;
  }
  return out;
}

void touch(const fs::path& p, std::string_view data = "x") {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

TEST(ChangeBatchWriterTest, RecordsAreAlignedChainedAndBounded) {
  // The two records take 24 bytes and 22 before padding, so both fit in 64. The third name alone
  // needs 12 + 74 bytes.
  ChangeBatchWriter w(64);
  ASSERT_TRUE(w.Append(kFileActionAdded, "a.exe"));  // 12 + 10 bytes, padded to 24
  ASSERT_TRUE(w.Append(kFileActionModified, "sub/\xc3\xa9"));
  // The link of the first record is known only once the second is appended; the last record keeps
  // 0.
  EXPECT_EQ(u32(w.bytes(), 0), 24u);
  EXPECT_EQ(u32(w.bytes(), 24), 0u);
  EXPECT_THAT(parse(w.bytes()),
              ::testing::ElementsAre(Record{kFileActionAdded, "a.exe"},
                                     Record{kFileActionModified, "sub/\xc3\xa9"}));
  std::string before = w.bytes();
  EXPECT_FALSE(w.Append(kFileActionAdded, "a-name-that-does-not-fit-any-more.exe"));
  // A refused record must leave no trace, not even a changed link in the record before it.
  EXPECT_EQ(w.bytes(), before);
}

// Covers ASCII, two-byte and four-byte UTF-8, bytes that are never valid, a sequence cut short and
// an encoded surrogate. The last must be carried byte by byte: as a bare D800 unit, `parse` would
// join it with the "s" that follows.
TEST(ChangeBatchWriterTest, NamesKeepTheirBytes) {
  for (std::string name : {std::string("plain.exe"),
                           std::string("caf\xc3\xa9.ps1"),
                           std::string("\xf0\x9f\x98\x80.bat"),
                           std::string("bad\xff\xfe.exe"),
                           std::string("half\xc3"),
                           std::string("\xed\xa0\x80surrogate")}) {
    ChangeBatchWriter w(kChangeBufferBytes);
    ASSERT_TRUE(w.Append(kFileActionAdded, name));
    auto recs = parse(w.bytes());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, name);
  }
}

class DirWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is one level down, which leaves room beside it for directories outside the watch.
    root_ = dir_.path() / "watched";
    fs::create_directories(root_);
  }

  // Returns null when the watch fails, so callers assert on the result before using it.
  std::unique_ptr<DirectoryChanges> watch(SkipDirFunc skip = nullptr) {
    auto w = watcher_->Watch(root_, std::move(skip));
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().Message());
    return w.ok() ? std::move(*w) : nullptr;
  }

  // Reads batches until `want` have all been seen (or 10 seconds pass); returns every record.
  std::vector<Record> readUntil(DirectoryChanges& c, const std::vector<Record>& want) {
    std::vector<Record> got;
    // Order and repeats do not count, only that each wanted record was seen at least once.
    auto done = [&] {
      std::set<Record> seen(got.begin(), got.end());
      for (const Record& r : want) {
        if (seen.count(r) == 0) {
          return false;
        }
      }
      return true;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<char> buf(kChangeBufferBytes);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // Short waits let the loop look at the deadline again when nothing arrives.
      auto n = c.Read(buf, std::chrono::milliseconds(200));
      EXPECT_TRUE(n.ok());
      if (!n.ok()) {
        break;
      }
      // No value means nothing came in time; a value of 0 means changes were lost, which these
      // tests do not expect.
      if (n->has_value()) {
        EXPECT_GT(**n, 0u) << "unexpected overflow";
        for (Record& r : parse(std::string_view(buf.data(), **n))) {
          got.push_back(std::move(r));
        }
      }
    }
    // Reaching the deadline is not a failure here, so callers check the returned records
    // themselves.
    return got;
  }

  testing::TempDir dir_;
  fs::path root_;
  std::unique_ptr<DirWatcher> watcher_ = NewDirWatcher();
};

TEST_F(DirWatchTest, ReportsAddsWritesRenamesAndDeletesWithNamesBelowTheRoot) {
  // Made before the watch starts, so the first walk has to reach it.
  fs::create_directories(root_ / "old" / "deep");
  auto c = watch();
  ASSERT_NE(c, nullptr);

  touch(root_ / "old" / "deep" / "a.txt");
  fs::rename(root_ / "old" / "deep" / "a.txt", root_ / "old" / "deep" / "a.ps1");
  fs::remove(root_ / "old" / "deep" / "a.ps1");
  auto got = readUntil(*c,
                       {{kFileActionAdded, "old/deep/a.txt"},
                        {kFileActionModified, "old/deep/a.txt"},
                        {kFileActionRenamedOldName, "old/deep/a.txt"},
                        {kFileActionRenamedNewName, "old/deep/a.ps1"},
                        {kFileActionRemoved, "old/deep/a.ps1"}});
  EXPECT_THAT(got, Contains(Record{kFileActionRemoved, "old/deep/a.ps1"}));
}

TEST_F(DirWatchTest, DirectoriesThatAppearAreWatchedWithWhatTheyAlreadyHold) {
  auto c = watch();
  ASSERT_NE(c, nullptr);
  // Made at once: the files may be in place before the new directories are watched.
  fs::create_directories(root_ / "new" / "inner");
  touch(root_ / "new" / "inner" / "first.exe");
  auto got = readUntil(*c,
                       {{kFileActionAdded, "new"},
                        {kFileActionAdded, "new/inner"},
                        {kFileActionAdded, "new/inner/first.exe"}});
  EXPECT_THAT(got, Contains(Record{kFileActionAdded, "new/inner/first.exe"}));

  // Once watched, later files there are seen as they come.
  touch(root_ / "new" / "inner" / "second.exe");
  // This record can only come from a watch on new/inner itself, as the file is made after the
  // directory was reported.
  got = readUntil(*c, {{kFileActionAdded, "new/inner/second.exe"}});
  EXPECT_THAT(got, Contains(Record{kFileActionAdded, "new/inner/second.exe"}));
}

TEST_F(DirWatchTest, DirectoriesMovedAwayAreForgottenAndMovedInAreWatched) {
  fs::create_directories(root_ / "stay");
  fs::create_directories(dir_.path() / "outside" / "bundle");
  auto c = watch();
  ASSERT_NE(c, nullptr);

  fs::rename(root_ / "stay", dir_.path() / "gone");
  fs::rename(dir_.path() / "outside" / "bundle", root_ / "bundle");
  // The result is dropped, but the wait matters: until the move is handled, the old watch on
  // "stay" would still report files created in "gone".
  readUntil(*c, {{kFileActionRenamedOldName, "stay"}, {kFileActionRenamedNewName, "bundle"}});

  touch(dir_.path() / "gone" / "ignored.exe");
  touch(root_ / "bundle" / "seen.exe");
  auto got = readUntil(*c, {{kFileActionAdded, "bundle/seen.exe"}});
  EXPECT_THAT(got, Contains(Record{kFileActionAdded, "bundle/seen.exe"}));
  // The queue keeps its order, so a record for ignored.exe would have come before the one waited
  // for.
  for (const Record& r : got) {
    EXPECT_EQ(r.name.find("ignored"), std::string::npos) << r.name;
  }
}

TEST_F(DirWatchTest, SkippedSubtreesStayQuiet) {
  fs::create_directories(root_ / "Cache");
  // The filter gets the full path with a slash at the end. One Cache exists when the watch starts
  // and the other appears later, which covers both places where it is asked.
  auto c = watch([](const std::string& dir) { return dir.ends_with("/Cache/"); });
  ASSERT_NE(c, nullptr);
  touch(root_ / "Cache" / "noise.exe");
  fs::create_directories(root_ / "app" / "Cache");
  touch(root_ / "app" / "Cache" / "noise.exe");
  touch(root_ / "marker.exe");
  auto got = readUntil(*c, {{kFileActionAdded, "marker.exe"}});
  for (const Record& r : got) {
    EXPECT_EQ(r.name.find("noise"), std::string::npos) << r.name;
  }
}

TEST_F(DirWatchTest, ABatchThatDoesNotFitIsLostAndLaterOnesArrive) {
  auto c = watch();
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 50; i++) {
    touch(root_ / ("file-" + std::to_string(i) + ".exe"));
  }
  // Everything queued so far goes into one read; a small buffer cannot hold it.
  std::vector<char> small(256);
  // The 50 files give about 100 records of 32 bytes or more, while 256 bytes hold eight at most.
  std::optional<size_t> n;
  ASSERT_TRUE(testing::WaitFor([&] {
    auto r = c->Read(small, std::chrono::milliseconds(100));
    EXPECT_TRUE(r.ok());
    // An error ends the wait as well; the expectation above has already recorded it.
    n = r.ok() ? *r : std::optional<size_t>(0);
    return n.has_value();
  }));
  EXPECT_EQ(*n, 0u);

  touch(root_ / "after.exe");
  auto got = readUntil(*c, {{kFileActionAdded, "after.exe"}});
  EXPECT_THAT(got, Contains(Record{kFileActionAdded, "after.exe"}));
}

TEST_F(DirWatchTest, NamesThatAreNotUTF8KeepTheirBytes) {
  auto c = watch();
  ASSERT_NE(c, nullptr);
  // A Linux file name is a string of bytes, and 0xFF never occurs in UTF-8, so this name has to
  // pass through the escapes.
  std::string name = "raw\xff\x80name.exe";
  touch(root_ / name);
  auto got = readUntil(*c, {{kFileActionAdded, name}});
  EXPECT_THAT(got, Contains(Record{kFileActionAdded, name}));
}

TEST_F(DirWatchTest, InterruptEndsReadsEvenWithChangesWaiting) {
  auto c = watch();
  ASSERT_NE(c, nullptr);
  touch(root_ / "pending.exe");
  c->Interrupt();
  std::vector<char> buf(kChangeBufferBytes);
  // Two reads, because an interrupt is lasting: it is not used up by the first, and it goes before
  // the pending change both times.
  for (int i = 0; i < 2; i++) {
    auto r = c->Read(buf, std::chrono::hours(1));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
}

TEST_F(DirWatchTest, TheWatchEndsWithAnErrorWhenItsDirectoryGoesAway) {
  auto c = watch();
  ASSERT_NE(c, nullptr);
  fs::remove_all(root_);
  std::vector<char> buf(kChangeBufferBytes);
  // Reads may still succeed until the removal has been taken from the queue, hence the retry.
  bool failed =
      testing::WaitFor([&] { return !c->Read(buf, std::chrono::milliseconds(100)).ok(); });
  EXPECT_TRUE(failed);
}

TEST_F(DirWatchTest, MissingDirectoriesAndFilesCannotBeWatched) {
  EXPECT_FALSE(watcher_->Watch(dir_.path() / "missing", nullptr).ok());
  touch(dir_.path() / "file");
  EXPECT_FALSE(watcher_->Watch(dir_.path() / "file", nullptr).ok());
}

TEST_F(DirWatchTest, ALinkNamedAsTheRootIsFollowedLinksBelowItAreNot) {
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", root_ / "shortcut");
  fs::create_directory_symlink(root_, dir_.path() / "link");
  // Goes to the watcher directly, since `watch` names the real root and not the link.
  auto w = watcher_->Watch(dir_.path() / "link", nullptr);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // Written before inside.exe, so a watch that had followed "shortcut" would report it first.
  touch(dir_.path() / "elsewhere" / "outside.exe");
  touch(root_ / "inside.exe");
  auto got = readUntil(**w, {{kFileActionAdded, "inside.exe"}});
  EXPECT_THAT(got, Contains(Record{kFileActionAdded, "inside.exe"}));
  for (const Record& r : got) {
    EXPECT_EQ(r.name.find("outside"), std::string::npos) << r.name;
  }
}

}  // namespace
}  // namespace corvane::platform
