// Runs the netfilter tools (nft, iptables-nft) as child programs in the caller's network
// namespace: a child forked from a thread inherits that thread's namespace.
#ifndef FILTERDRIVER_NETFILTER_COMMAND_H_
#define FILTERDRIVER_NETFILTER_COMMAND_H_

#include <string>
#include <vector>

namespace filterdriver::netfilter {

struct CommandResult {
  int exit_code;       // -1 when the program could not run or did not exit normally
  std::string output;  // standard output and error together
};

// Runs `argv` (argv[0] a program name looked up in the system directories) with `input` on its
// standard input and waits for it.
[[nodiscard]] CommandResult RunCommand(const std::vector<std::string>& argv,
                                       const std::string& input = "");

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_COMMAND_H_
