// Finding the process of real sockets: a child process in the intercepted namespace connects or
// sends, and the finder names it, from the kernel's records or else from /proc.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>

#include "filterdriver/netfilter/marks.h"
#include "filterdriver/netfilter/network_namespace.h"
#include "filterdriver/netfilter/process_finder.h"
#include "filterdriver/netfilter/socket_diag.h"
#include "tests/filterdriver/netfilter/socket_child.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tests/support/namespace_pair.h"
#include "tests/support/stderr_capture.h"

namespace {

using filterdriver::netfilter::NetworkNamespace;
using filterdriver::netfilter::ProcessFinder;
using filterdriver::netfilter::SocketDiag;
using filterdriver::netfilter::SocketId;
using testing_support::NamespacePair;
using testing_support::PortOf;
using testing_support::SocketAddress;
using testing_support::SocketChild;
using Source = ProcessFinder::Source;

constexpr char kKernelLine[] = "netfilter: processes are attributed in the kernel\n";

// How an application uses its socket: each row passes a different hook of the kernel.
struct Kind {
  std::string name;
  int type;
  SocketChild::Use use;
  bool ipv6;
};

void PrintTo(const Kind& kind, std::ostream* os) {
  *os << kind.name;
}

const Kind kKinds[] = {
    {"TcpConnect4", SOCK_STREAM, SocketChild::Use::kConnect, false},
    {"TcpConnect6", SOCK_STREAM, SocketChild::Use::kConnect, true},
    {"UdpSendTo4", SOCK_DGRAM, SocketChild::Use::kSendTo, false},
    {"UdpSendTo6", SOCK_DGRAM, SocketChild::Use::kSendTo, true},
    {"UdpConnected4", SOCK_DGRAM, SocketChild::Use::kConnectAndSend, false},
    {"UdpConnected6", SOCK_DGRAM, SocketChild::Use::kConnectAndSend, true},
};

class ProcessFinderLabTest : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and load BPF";
    std::string error;
    pair_ = NamespacePair::Create(&error);
    ASSERT_NE(pair_, nullptr) << error;
  }

  // Starts the finder for the client namespace; `log` is what it must say.
  void StartFinder(ProcessFinder::Kernel kernel, const std::string& log) {
    NamespacePair::Enter client(pair_->client());
    ASSERT_TRUE(client.ok());
    finder_ = std::make_unique<ProcessFinder>("/proc", kernel);
    testing_support::StderrCapture capture;
    finder_->Start(NetworkNamespace(), 0);
    EXPECT_EQ(capture.Take(), log);
  }

  // A child in namespace `from` uses a socket of the row's kind towards a socket bound in `to`;
  // the finder's answer for that socket, which `child` made.
  ProcessFinder::Found Attribute(const std::string& from, const std::string& to,
                                 std::unique_ptr<SocketChild>* child) {
    const Kind& kind = GetParam();
    const bool world_to_client = from == pair_->world();
    const std::string to_ip = world_to_client ? Client() : World();
    const std::string from_ip = world_to_client ? World() : Client();
    int target = -1;
    {
      NamespacePair::Enter in(to);
      target = Bound(kind.type, to_ip);
    }
    EXPECT_GE(target, 0);
    sockaddr_storage remote{};
    socklen_t len = sizeof remote;
    getsockname(target, reinterpret_cast<sockaddr*>(&remote), &len);

    NamespacePair::Enter in(from);
    *child = std::make_unique<SocketChild>();
    std::optional<sockaddr_storage> made = (*child)->MakeSocket(kind.type, kind.use, remote);
    ProcessFinder::Found found;
    std::unique_ptr<SocketDiag> diag = SocketDiag::Open();
    if (made && diag != nullptr) {
      // The address its packets carry: an unconnected socket is bound to the wildcard.
      sockaddr_storage local = SocketAddress(from_ip, PortOf(*made));
      const int protocol = kind.type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
      std::optional<SocketId> id = diag->Find(protocol, reinterpret_cast<sockaddr*>(&local),
                                              reinterpret_cast<sockaddr*>(&remote));
      EXPECT_TRUE(id.has_value());
      if (id) found = finder_->Find(*id);
    }
    EXPECT_TRUE(made.has_value());
    close(target);
    return found;
  }

  std::string Client() const {
    return GetParam().ipv6 ? NamespacePair::kClient6 : NamespacePair::kClient4;
  }
  std::string World() const {
    return GetParam().ipv6 ? NamespacePair::kWorld6 : NamespacePair::kWorld4;
  }

  static int Bound(int type, const std::string& ip) {
    sockaddr_storage a = SocketAddress(ip, 0);
    int fd = socket(a.ss_family, type | SOCK_CLOEXEC, 0);
    socklen_t len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return -1;
    if (type == SOCK_STREAM && listen(fd, 4) != 0) return -1;
    return fd;
  }

  std::unique_ptr<NamespacePair> pair_;
  std::unique_ptr<ProcessFinder> finder_;
};

TEST_P(ProcessFinderLabTest, KernelNamesTheProcessThatConnectedOrSent) {
  StartFinder(ProcessFinder::Kernel::kAsk, kKernelLine);
  std::unique_ptr<SocketChild> child;
  ProcessFinder::Found found = Attribute(pair_->client(), pair_->world(), &child);
  EXPECT_EQ(found.process_id, static_cast<uint32_t>(child->pid()));
  EXPECT_EQ(found.source, Source::kKernel);
}

TEST_P(ProcessFinderLabTest, SocketsOfAnotherNamespaceAreNotRecorded) {
  StartFinder(ProcessFinder::Kernel::kAsk, kKernelLine);
  std::unique_ptr<SocketChild> child;
  ProcessFinder::Found found = Attribute(pair_->world(), pair_->client(), &child);
  EXPECT_EQ(found.process_id, static_cast<uint32_t>(child->pid()));
  EXPECT_EQ(found.source, Source::kProc);
}

TEST_P(ProcessFinderLabTest, WithoutTheKernelProcNamesTheProcess) {
  StartFinder(ProcessFinder::Kernel::kSkip,
              "netfilter: processes are attributed by scanning /proc: the kernel was not asked\n");
  std::unique_ptr<SocketChild> child;
  ProcessFinder::Found found = Attribute(pair_->client(), pair_->world(), &child);
  EXPECT_EQ(found.process_id, static_cast<uint32_t>(child->pid()));
  EXPECT_EQ(found.source, Source::kProc);
}

// As under `ip netns exec`, whose /sys lacks the cgroup hierarchy.
TEST(ProcessFinderMountTest, KernelRecordsWhereNoCgroupHierarchyIsMounted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make namespaces and load BPF";
  testing_support::ChildOutput child = testing_support::RunInChild([] {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        umount2("/sys", MNT_DETACH) != 0) {
      _exit(2);
    }
    ProcessFinder finder;
    finder.Start(NetworkNamespace(), 0);
  });
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.err, kKernelLine);
}

// Without the right to read the kernel's task structures (CAP_PERFMON, which CAP_SYS_ADMIN
// implies) the kernel still records each socket's process, and says it cannot name them.
TEST(ProcessFinderMountTest, KernelRecordsWithoutNamesWhereItMayNotReadThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make namespaces and load BPF";
  testing_support::ChildOutput child = testing_support::RunInChild([] {
    if (unshare(CLONE_NEWNET) != 0) _exit(2);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) _exit(3);
    for (const int cap : {CAP_SYS_ADMIN, CAP_PERFMON}) {
      data[cap / 32].effective &= ~(1u << (cap % 32));
      data[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    if (syscall(SYS_capset, &header, data) != 0) _exit(4);
    ProcessFinder finder;
    finder.Start(NetworkNamespace(), 0);
  });
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_NE(child.err.find("netfilter: the kernel cannot name processes"), std::string::npos)
      << child.err;
  EXPECT_NE(child.err.find(kKernelLine), std::string::npos) << child.err;
}

// The mark of a new socket made in namespace `name`.
uint32_t MarkOfNewSocket(const std::string& name) {
  NamespacePair::Enter in(name);
  uint32_t mark = 0xFFFFFFFF;
  socklen_t len = sizeof mark;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len) != 0) mark = 0xFFFFFFFF;
  if (fd >= 0) close(fd);
  return mark;
}

// The exempt process's new sockets in the intercepted namespace carry the mark that lets their
// packets pass the queue unasked; those of another process, or of another namespace, do not.
TEST(ProcessFinderExemptTest, MarksTheExemptProcessesSocketsInTheNamespaceOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and load BPF";
  std::string error;
  std::unique_ptr<NamespacePair> pair = NamespacePair::Create(&error);
  ASSERT_NE(pair, nullptr) << error;
  ProcessFinder finder;
  {
    NamespacePair::Enter client(pair->client());
    ASSERT_TRUE(client.ok());
    testing_support::StderrCapture capture;
    finder.Start(NetworkNamespace(), static_cast<uint32_t>(getpid()));
    ASSERT_EQ(capture.Take(), kKernelLine);
  }
  EXPECT_EQ(MarkOfNewSocket(pair->client()), filterdriver::netfilter::kExemptMark);
  EXPECT_EQ(MarkOfNewSocket(pair->world()), 0u);
  const std::string client = pair->client();
  testing_support::ChildOutput other =
      testing_support::RunInChild([&client] { _exit(MarkOfNewSocket(client) == 0 ? 0 : 3); });
  EXPECT_EQ(other.exit_code, 0) << "another process's socket was marked";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProcessFinderLabTest, testing::ValuesIn(kKinds),
                         testing_support::CaseName());

}  // namespace
