#ifndef TESTS_LAB_LAB_PAIR_H_
#define TESTS_LAB_LAB_PAIR_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace lab_testing {

// Runs a command found on the PATH.
testing_support::ChildOutput RunCommand(std::vector<std::string> argv);

// What a log file holds from byte `offset` on, and its size (0 when it does not exist): a test
// reads what a step added.
std::string ReadFrom(const std::string& path, size_t offset);
size_t SizeOf(const std::string& path);

// A zombie counts as gone: it runs nothing and waits only for its parent.
bool Running(pid_t pid);

// The location-server the labs run: ZD_LAB_SERVER when set, else the one built with the tests.
std::string LocationServer();

// The namespace names of a lab that the test process `id` owns, after `prefix`: its own, so
// that a test runs beside a user's lab and beside itself.
struct Pair {
  std::string client;
  std::string world;

  Pair(const std::string& prefix, const std::string& id)
      : client(prefix + id + "c"), world(prefix + id + "w") {}

  // Runs one of the lab's scripts on this pair; `env` adds NAME=value settings.
  testing_support::ChildOutput Script(const std::string& script,
                                      const std::vector<std::string>& env = {}) const;
  // Where the lab keeps its logs.
  std::string RunDirectory() const { return "/run/zudere-lab/" + world; }
};

// A run killed on its time-out could not take its lab down: the next run with the same prefix
// does.
void RemoveLabsOfEndedRuns(const std::string& prefix);

}  // namespace lab_testing

#endif  // TESTS_LAB_LAB_PAIR_H_
