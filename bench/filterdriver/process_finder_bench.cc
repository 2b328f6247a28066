// The cost of naming the process of a new socket, as the backend does it for each new
// connection (socket look-up and process search), from the kernel's records and from /proc,
// when the process holds 7 or 1,000 descriptors (root). The two are measured in turns on fresh
// sockets of one child process; each figure is one JSON line with the /proc figure of the same
// run as its baseline.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "filterdriver/netfilter/network_namespace.h"
#include "filterdriver/netfilter/process_finder.h"
#include "filterdriver/netfilter/socket_diag.h"
#include "tests/filterdriver/netfilter/socket_child.h"
#include "tests/support/namespace_pair.h"

namespace {

using filterdriver::netfilter::NetworkNamespace;
using filterdriver::netfilter::ProcessFinder;
using filterdriver::netfilter::SocketDiag;
using testing_support::NamespacePair;
using testing_support::SocketChild;
using Clock = std::chrono::steady_clock;

constexpr int kLookups = 300;  // of each kind, per descriptor count
constexpr int kRounds = 6;

const sockaddr* Sa(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr*>(&s);
}

double Median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

double P99(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() * 99 / 100];
}

// Microseconds to name the child's newest socket, a UDP socket connected to `to` (which sends
// nothing); negative when `finder` named another process or another look-up than `expected`.
double Attribution(SocketChild& child, SocketDiag& diag, ProcessFinder& finder,
                   ProcessFinder::Source expected, const sockaddr_storage& to) {
  std::optional<sockaddr_storage> local =
      child.MakeSocket(SOCK_DGRAM, SocketChild::Use::kConnect, to);
  if (!local) return -1;
  auto start = Clock::now();
  std::optional<filterdriver::netfilter::SocketId> socket =
      diag.Find(IPPROTO_UDP, Sa(*local), Sa(to));
  ProcessFinder::Found found = socket ? finder.Find(*socket) : ProcessFinder::Found{};
  auto took = Clock::now() - start;
  if (found.process_id != static_cast<uint32_t>(child.pid()) || found.source != expected) return -1;
  return std::chrono::duration<double, std::micro>(took).count();
}

struct Figures {
  std::vector<double> kernel;
  std::vector<double> proc;
};

bool Measure(int descriptors, const sockaddr_storage& to, Figures* out) {
  ProcessFinder kernel("/proc", ProcessFinder::Kernel::kAsk);
  ProcessFinder proc("/proc", ProcessFinder::Kernel::kSkip);
  kernel.Start(NetworkNamespace(), 0);
  proc.Start(NetworkNamespace(), 0);
  std::unique_ptr<SocketDiag> diag = SocketDiag::Open();
  SocketChild child(descriptors);
  if (diag == nullptr) return false;
  // In alternating blocks, so that neither runs in the caches the other's scans flushed.
  for (int round = 0; round < kRounds; ++round) {
    for (auto [finder, source, samples] :
         {std::tuple{&kernel, ProcessFinder::Source::kKernel, &out->kernel},
          std::tuple{&proc, ProcessFinder::Source::kProc, &out->proc}}) {
      for (int i = 0; i < kLookups / kRounds; ++i) {
        double took = Attribution(child, *diag, *finder, source, to);
        if (took < 0) {
          fprintf(stderr, "process_finder_bench: a socket was not named by the expected look-up\n");
          return false;
        }
        samples->push_back(took);
      }
    }
  }
  return true;
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    fprintf(stderr, "process_finder_bench needs root to make network namespaces and load BPF\n");
    return 2;
  }
  std::string error;
  std::unique_ptr<NamespacePair> pair = NamespacePair::Create(&error);
  if (!pair) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  NamespacePair::Enter client(pair->client());
  const sockaddr_storage to = testing_support::SocketAddress(NamespacePair::kWorld4, 9);
  Figures few, many;
  if (!Measure(7, to, &few) || !Measure(1000, to, &many)) return 1;
  for (const auto& [descriptors, f] : {std::pair{7, &few}, std::pair{1000, &many}}) {
    printf(
        "{\"figure\":\"attribution_new_socket\",\"descriptors\":%d,\"lookups\":%zu,"
        "\"kernel_p50_us\":%.1f,\"kernel_p99_us\":%.1f,\"proc_baseline_p50_us\":%.1f,"
        "\"proc_baseline_p99_us\":%.1f,\"ratio_p50\":%.4f}\n",
        descriptors, f->kernel.size(), Median(f->kernel), P99(f->kernel), Median(f->proc),
        P99(f->proc), Median(f->kernel) / Median(f->proc));
  }
  printf(
      "{\"figure\":\"attribution_1000_to_7_descriptors\",\"kernel_ratio_p50\":%.2f,"
      "\"proc_ratio_p50\":%.2f}\n",
      Median(many.kernel) / Median(few.kernel), Median(many.proc) / Median(few.proc));
  return 0;
}
