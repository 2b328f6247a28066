// Finding a socket's process in a /proc-like tree of descriptor links, where processes come and
// go and descriptors are reused between look-ups.
#include "filterdriver/netfilter/process_finder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using filterdriver::netfilter::ProcessFinder;
namespace fs = std::filesystem;

// Builds a throwaway tree shaped like /proc for the finder to scan: a directory per pid holding an
// fd directory of symlinks whose targets read "socket:[inode]", "pipe:[n]" or a path.
class ProcessFinderTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test binaries running at once from sharing a tree, and remove_all
    // clears whatever a crashed earlier run left behind.
    root_ = fs::temp_directory_path() / ("process_finder_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Descriptor `fd` of process `pid` links to `target`.
  void Link(int pid, int fd, const std::string& target) {
    fs::path dir = root_ / std::to_string(pid) / "fd";
    fs::create_directories(dir);
    // create_symlink fails when the name already exists, so the old link is removed first; this is
    // what lets a test reuse a descriptor number for another socket.
    fs::remove(dir / std::to_string(fd));
    fs::create_symlink(target, dir / std::to_string(fd));
  }
  // Deleting the process's directory is how an exiting process looks to the finder.
  void Exit(int pid) { fs::remove_all(root_ / std::to_string(pid)); }

  // The test creates these directories itself, so they belong to the real uid, and look-ups pass
  // it as the socket's owner.
  uint32_t Owner() const { return static_cast<uint32_t>(getuid()); }
  // Unstarted, the finder looks in the tree alone.
  static uint32_t Holder(ProcessFinder& finder, uint64_t inode, uint32_t uid) {
    // A process_id of 0 is the answer when no descriptor in the tree links to the inode.
    return finder.Find({inode, uid, 0}).process_id;
  }

  fs::path root_;
};

TEST_F(ProcessFinderTest, FindsTheProcessHoldingTheSocket) {
  Link(100, 0, "/dev/null");
  Link(100, 3, "socket:[7001]");
  Link(200, 4, "pipe:[9]");
  Link(200, 5, "socket:[7002]");
  ProcessFinder finder(root_.string());
  EXPECT_EQ(Holder(finder, 7002, Owner()), 200u);
  EXPECT_EQ(Holder(finder, 7001, Owner()), 100u);
  // No descriptor links to socket 7003, so the answer is 0.
  EXPECT_EQ(Holder(finder, 7003, Owner()), 0u);
}

TEST_F(ProcessFinderTest, CachedHolderThatClosedTheSocketIsNotBelieved) {
  Link(100, 3, "socket:[7001]");
  ProcessFinder finder(root_.string());
  ASSERT_EQ(Holder(finder, 7001, Owner()), 100u);
  // The socket passed to another process; the first reused the descriptor for another socket.
  Link(100, 3, "socket:[7100]");
  Link(300, 6, "socket:[7001]");
  // The finder has 100 remembered for 7001, but that descriptor now reads 7100, so it must look
  // again and find 300.
  EXPECT_EQ(Holder(finder, 7001, Owner()), 300u);
  Exit(300);
  // With 300 gone nobody holds 7001, so the answer is 0 rather than either remembered holder.
  EXPECT_EQ(Holder(finder, 7001, Owner()), 0u);
}

TEST_F(ProcessFinderTest, SocketOpenedLaterByARecentProcessIsFound) {
  Link(100, 3, "socket:[7001]");
  Link(200, 3, "socket:[7002]");
  ProcessFinder finder(root_.string());
  ASSERT_EQ(Holder(finder, 7001, Owner()), 100u);
  Link(100, 4, "socket:[7005]");
  Link(200, 4, "socket:[7006]");
  // Both processes were scanned before their descriptor 4 existed, so a finder that trusted its
  // first scan would miss 7005 and 7006.
  EXPECT_EQ(Holder(finder, 7006, Owner()), 200u);
  EXPECT_EQ(Holder(finder, 7005, Owner()), 100u);
}

TEST_F(ProcessFinderTest, ProcessesOfOtherUsersAreSkipped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a process directory another owner";
  Link(100, 3, "socket:[7001]");
  // The directory of process 100 now belongs to uid 4242. A look-up for 4242 finds it, while a
  // fresh finder, which has nothing remembered, skips it when asked for uid 4343.
  ASSERT_EQ(chown((root_ / "100").c_str(), 4242, 4242), 0);
  ProcessFinder finder(root_.string());
  EXPECT_EQ(Holder(finder, 7001, 4242), 100u);
  ProcessFinder other(root_.string());
  EXPECT_EQ(Holder(other, 7001, 4343), 0u);
}

}  // namespace
