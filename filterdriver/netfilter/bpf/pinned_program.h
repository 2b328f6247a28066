// A kernel program that a netfilter tool must find by path: xtables rules name the programs they
// run by where they are pinned in a BPF file system.
#ifndef FILTERDRIVER_NETFILTER_BPF_PINNED_PROGRAM_H_
#define FILTERDRIVER_NETFILTER_BPF_PINNED_PROGRAM_H_

#include <functional>
#include <string>

namespace filterdriver::netfilter {

// Runs `action` on a thread of its own that sees program `fd` pinned at the path handed to it,
// in a BPF file system mounted where no other thread or process sees it; the programs `action`
// starts see it too. Where this process may not mount one, the program is pinned for the time of
// `action` in the machine's own (/sys/fs/bpf), if this process may write there. Nothing stays
// behind: a rule that took the program holds it from then on. False with `error` filled, without
// running `action`, when the program cannot be pinned.
[[nodiscard]] bool WithPinnedProgram(int fd, const std::function<void(const std::string&)>& action,
                                     std::string* error);

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_BPF_PINNED_PROGRAM_H_
