// zudere-remove-rules: removes what a zudere-test that did not stop (killed, crashed, its
// machine reset mid-stop) left in the calling network namespace: the nftables table and the
// xtables queue chain with its jump, and the tracked connections carrying its decisions with
// their NAT. A run that stops removes them itself, and the next run replaces them; this restores
// direct traffic without starting one, as the service does after every stop. Harmless when
// nothing is left; it touches nothing but what zudere-test installs.

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "filterdriver/netfilter/command.h"
#include "filterdriver/netfilter/marks.h"
#include "filterdriver/netfilter/netfilter_backend.h"
#include "filterdriver/netfilter/network_namespace.h"
#include "filterdriver/netfilter/ruleset.h"
#include "filterdriver/netfilter/ruleset_removal.h"
#include "platform/connection_tracking.h"

namespace {

using filterdriver::netfilter::CommandResult;

// The names the backend installs under, as the README tells users to remove them by hand.
constexpr char kTable[] = "zudere";
constexpr char kChain[] = "ZUDERE";

// What of ours the namespace still holds, as the nft commands that would remove it; `error`
// is set when the ruleset cannot be read.
std::string Left(std::string* error) {
  const CommandResult listing =
      filterdriver::netfilter::RunCommand({"nft", "-j", "list", "ruleset"});
  if (listing.exit_code != 0) {
    *error = "nft cannot list the ruleset: " + listing.output;
    return {};
  }
  const std::optional<std::string> left =
      filterdriver::netfilter::RemovalBatch(listing.output, kTable, kChain);
  if (!left) *error = "nft's listing of the ruleset cannot be read";
  return left.value_or(std::string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1) {
    fprintf(stderr, "Usage: %s\n(no arguments: acts in the network namespace it runs in)\n",
            argv[0]);
    return 2;
  }
  filterdriver::netfilter::NetworkNamespace ns;
  filterdriver::netfilter::Ruleset ruleset(ns,
                                           filterdriver::netfilter::NetfilterBackend::kDefaultQueue,
                                           /*lockdown=*/false);
  ruleset.Remove();

  int status = 0;
  std::string error;
  const std::string left = Left(&error);
  if (!error.empty() || !left.empty()) {
    fprintf(stderr, "zudere-remove-rules: %s\n",
            !error.empty() ? error.c_str() : ("rules are left: " + left).c_str());
    status = 1;
  }
  const uint32_t tracked = filterdriver::netfilter::kTrackedMark;
  if (int r = platform::ForgetTrackedConnections(tracked, tracked); r != 0) {
    fprintf(stderr, "zudere-remove-rules: cannot forget the tracked connections: %s\n",
            strerror(-r));
    status = 1;
  }
  return status;
}
