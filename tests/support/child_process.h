#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct ChildOutput {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs `body` in a forked child with its standard output and error captured; a body that
// returns ends the child with exit code 0.
ChildOutput RunInChild(const std::function<void()>& body);

// Runs a program with `input` on its standard input and both outputs captured.
ChildOutput RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace testing_support

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
