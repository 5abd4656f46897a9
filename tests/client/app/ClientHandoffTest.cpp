// The exchange file of the job hand-off: its name, its text, its mode, and the writer and
// reader refusing links, folders, pipes and other users' files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "client/app/ClientHandoff.h"
#include "code/Tools.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

// The expected name ends in "~kvbdata." followed by the logged-on user's name, placed directly
// inside PrivateTempFolder().
TEST(ClientHandoff, TheFileLivesInThePrivateFolderUnderTheUsersName) {
  EXPECT_EQ(JobHandoffFile(), PrivateTempFolder() + "~kvbdata." + GetLoggedOnUserName());
}

TEST(ClientHandoff, WrittenFileHoldsTheThreeKeysWithMode0600AndReadsBack) {
  test::TempDir dir;
  const std::string path = (dir / "~kvbdata.someone").string();
  // An old file of the user with another mode is replaced by a new private one.
  test::WriteFile(path, "old");
  ::chmod(path.c_str(), 0644);
  // The job path has a space and capital letters, so the writer must keep it byte for byte;
  // Shutdown true is expected to be written as "1".
  TJobHandoff handoff{"/home/Someone/.config/KelvaraBackup.Jobs/someone/My Job.kvbjob", "someone", true};
  ASSERT_TRUE(WriteJobHandoffFile(path, handoff));
  // The whole file is one [Settings] section of three key lines, each ended with CRLF, and nothing
  // else from the old "old" text survives.
  EXPECT_EQ(test::ReadFile(path),
            "[Settings]\r\nJobfile=/home/Someone/.config/KelvaraBackup.Jobs/someone/My Job.kvbjob\r\n"
            "Username=someone\r\nShutdown=1\r\n");
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // lstat looks at the name itself rather than anything it points to, and the 07777 mask keeps the
  // setuid, setgid and sticky bits, so exactly 0600 also proves none of them is set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  TJobHandoff back;
  ASSERT_TRUE(ReadJobHandoffFile(path, back));
  EXPECT_EQ(back.Jobfile, handoff.Jobfile);
  EXPECT_EQ(back.Username, "someone");
  EXPECT_TRUE(back.Shutdown);

  // The second write goes over the writer's own file and must succeed, and reading it back must
  // turn Shutdown into false.
  handoff.Shutdown = false;
  ASSERT_TRUE(WriteJobHandoffFile(path, handoff));
  ASSERT_TRUE(ReadJobHandoffFile(path, back));
  EXPECT_FALSE(back.Shutdown);
  DeleteJobHandoffFile(path);
  EXPECT_FALSE(fs::exists(path));
  // Once the file is deleted, reading reports failure instead of leaving stale values.
  EXPECT_FALSE(ReadJobHandoffFile(path, back));
}

TEST(ClientHandoff, AJobPathWithALineBreakIsNotWritten) {
  test::TempDir dir;
  const std::string path = (dir / "~kvbdata.someone").string();
  // Written as is, the line break would add a second Username line; the writer refuses, and no
  // file is created at all.
  EXPECT_FALSE(WriteJobHandoffFile(path, {"/jobs/a\nUsername=other", "someone", false}));
  EXPECT_FALSE(fs::exists(path));
}

TEST(ClientHandoff, LinksFoldersAndPipesAtTheNameAreLeftAloneAndNeverRead) {
  test::TempDir dir;
  const std::string path = (dir / "~kvbdata.someone").string();
  const fs::path target = dir / "target";
  test::WriteFile(target, "[Settings]\r\nJobfile=/elsewhere\r\nUsername=someone\r\n");
  // The link points at a well-formed handoff text, so a reader that followed it would succeed.
  fs::create_symlink(target, path);
  TJobHandoff back;
  EXPECT_FALSE(WriteJobHandoffFile(path, {"/jobs/a.kvbjob", "someone", false}));
  EXPECT_FALSE(ReadJobHandoffFile(path, back));
  DeleteJobHandoffFile(path);
  // Deleting must not remove the link, and the target's text must stay unchanged.
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(test::ReadFile(target), "[Settings]\r\nJobfile=/elsewhere\r\nUsername=someone\r\n");
  fs::remove(path);

  // A dangling link: creating through it would make the target.
  fs::create_symlink(dir / "made-by-link", path);
  // The write fails and no file appears at the link's target.
  EXPECT_FALSE(WriteJobHandoffFile(path, {"/jobs/a.kvbjob", "someone", false}));
  EXPECT_FALSE(fs::exists(dir / "made-by-link"));
  fs::remove(path);

  // A folder at the name makes reading and writing fail, and the folder stays in place.
  fs::create_directory(path);
  EXPECT_FALSE(WriteJobHandoffFile(path, {"/jobs/a.kvbjob", "someone", false}));
  EXPECT_FALSE(ReadJobHandoffFile(path, back));
  EXPECT_TRUE(fs::is_directory(path));
  fs::remove(path);

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO for reading can block until a writer appears, so this also checks that the
  // reader does not wait.
  EXPECT_FALSE(ReadJobHandoffFile(path, back));  // returns at once, never waits for a writer
  EXPECT_FALSE(WriteJobHandoffFile(path, {"/jobs/a.kvbjob", "someone", false}));
  EXPECT_TRUE(fs::is_fifo(path));
}

TEST(ClientHandoff, AnotherUsersFileIsNeitherReadNorReplaced) {
  // Only root can give a file to another owner, so the test is skipped for any other user.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  test::TempDir dir;
  const std::string path = (dir / "~kvbdata.someone").string();
  test::WriteFile(path, "[Settings]\r\nJobfile=/theirs\r\n");
  // Gives the file to uid and gid 65534, which differ from root's 0 that the test runs as.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  TJobHandoff back;
  EXPECT_FALSE(ReadJobHandoffFile(path, back));
  EXPECT_FALSE(WriteJobHandoffFile(path, {"/jobs/a.kvbjob", "someone", false}));
  // Deleting must leave the other owner's file and its text untouched.
  DeleteJobHandoffFile(path);
  EXPECT_EQ(test::ReadFile(path), "[Settings]\r\nJobfile=/theirs\r\n");
}

}  // namespace
}  // namespace kelvara
