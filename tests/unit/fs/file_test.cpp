#include "platform/fs/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rollbook::fs {
namespace {

TEST(JoinPath, OneSeparatorNoDotElementsAndABareNameWithoutDirectory) {
  struct Case {
    std::string_view dir, name, want;
  };
  for (const Case& c :
       {Case{"/srv/pictures", "a.png", "/srv/pictures/a.png"},
        Case{"/srv/pictures/", "a.png", "/srv/pictures/a.png"},
        Case{"/srv//pictures/./", "a.png", "/srv/pictures/a.png"},
        Case{"pictures", "a.png", "pictures/a.png"}, Case{"./pictures", "a.png", "pictures/a.png"},
        Case{"", "a.png", "a.png"}, Case{"/", "a.png", "/a.png"}, Case{"../up", "a.png", "../up/a.png"}}) {
    SCOPED_TRACE(std::string(c.dir) + " + " + std::string(c.name));
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want);
  }
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("rollbook-fs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::string out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
    return out;
  }
  std::filesystem::path dir_;
};

TEST_F(Files, CreateTruncatesAndGrantsReadWriteToAllLessTheMask) {
  const mode_t old_mask = ::umask(022);
  {
    auto fd = CreateTruncate(Path("p.png"));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(WriteAll(fd->Get(), "a longer first content"));
  }
  auto again = CreateTruncate(Path("p.png"));
  ::umask(old_mask);
  ASSERT_TRUE(again);
  ASSERT_TRUE(WriteAll(again->Get(), "new"));
  EXPECT_EQ(Read(Path("p.png")), "new");
  struct stat st {};
  ASSERT_EQ(::stat(Path("p.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto missing = CreateTruncate(Path("no/such/dir.png"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
  EXPECT_FALSE(Remove(Path("gone.png")));
}

// A range of a larger file lands whole, at the target's position; a range past the source's end fails.
TEST_F(Files, CopyRangeCopiesExactlyTheRange) {
  std::string content(3 * 1024 * 1024 + 11, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  {
    auto src = CreateTruncate(Path("src"));
    ASSERT_TRUE(src && WriteAll(src->Get(), content));
  }
  UniqueFd in(::open(Path("src").c_str(), O_RDONLY | O_CLOEXEC));
  auto out = CreateTruncate(Path("dst"));
  ASSERT_TRUE(out);
  ASSERT_TRUE(WriteAll(out->Get(), "head:"));
  ASSERT_TRUE(CopyRange(in.Get(), 5, content.size() - 9, out->Get()));
  EXPECT_EQ(Read(Path("dst")), "head:" + content.substr(5, content.size() - 9));
  EXPECT_FALSE(CopyRange(in.Get(), content.size() - 2, 10, out->Get()));
}

// The names in the test directory, which must hold nothing but what a test put there.
std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The final path shows the old file until Commit and the whole new one after it; nothing else is left in the
// directory either way.
TEST_F(Files, APendingFileReplacesTheFinalPathOnlyWhenCommitted) {
  ASSERT_TRUE(WriteAll(CreateTruncate(Path("p.png"))->Get(), "the old picture"));
  const mode_t old_mask = ::umask(027);
  auto pending = PendingFile::Create(Path("p.png"));
  ::umask(old_mask);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(WriteAll(pending->Fd(), "new"));
  EXPECT_EQ(Read(Path("p.png")), "the old picture");
  EXPECT_EQ(Names(dir_).size(), 2u);  // the temporary file beside it
  ASSERT_TRUE(pending->Commit());
  EXPECT_EQ(Read(Path("p.png")), "new");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"p.png"});
  struct stat st {};
  ASSERT_EQ(::stat(Path("p.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Files, APendingFileNeverCommittedLeavesNothing) {
  ASSERT_TRUE(WriteAll(CreateTruncate(Path("p.png"))->Get(), "the old picture"));
  {
    auto pending = PendingFile::Create(Path("p.png"));
    ASSERT_TRUE(pending);
    ASSERT_TRUE(WriteAll(pending->Fd(), "half a new pict"));
    PendingFile moved = std::move(*pending);  // the moved-from owner removes nothing twice
    auto fresh = PendingFile::Create(Path("new.png"));
    ASSERT_TRUE(fresh);
  }
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"p.png"});
  EXPECT_EQ(Read(Path("p.png")), "the old picture");
}

// A rename that cannot happen (the final path is a directory that holds a file) fails the commit, leaves the
// final path as it was and removes the temporary file; a directory that is missing fails the create.
TEST_F(Files, AFailedCommitOrCreateLeavesNothingBehind) {
  std::filesystem::create_directories(dir_ / "taken" / "inside");
  auto pending = PendingFile::Create(Path("taken"));
  ASSERT_TRUE(pending);
  ASSERT_TRUE(WriteAll(pending->Fd(), "content"));
  Status committed = pending->Commit();
  EXPECT_FALSE(committed);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"taken"});
  EXPECT_EQ(Names(dir_ / "taken"), std::vector<std::string>{"inside"});

  auto missing = PendingFile::Create(Path("no/such/dir.png"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

// Two writers of one final path each get a temporary file of their own; the later commit wins whole.
TEST_F(Files, PendingFilesOfOnePathDoNotShareTheirTemporaryFile) {
  auto first = PendingFile::Create(Path("p.png"));
  auto second = PendingFile::Create(Path("p.png"));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(WriteAll(first->Fd(), "first"));
  ASSERT_TRUE(WriteAll(second->Fd(), "second"));
  ASSERT_TRUE(first->Commit());
  ASSERT_TRUE(second->Commit());
  EXPECT_EQ(Read(Path("p.png")), "second");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"p.png"});
}

}  // namespace
}  // namespace rollbook::fs
