#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <poll.h>
#include <sys/types.h>

#include <chrono>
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

// A program that runs while the test watches what it prints and then answers on its standard
// input. A program still running when this is destroyed is killed.
class RunningProgram {
 public:
  explicit RunningProgram(const std::vector<std::string>& argv);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Reads its outputs until standard error holds `text`; false when it ended or `timeout` passed
  // first.
  bool WaitForError(const std::string& text, std::chrono::milliseconds timeout);
  // Writes `input`, closes standard input and reads both outputs to their end; a program that
  // has not ended after `timeout` (negative: no limit) is killed and reported with -1.
  ChildOutput Finish(const std::string& input, std::chrono::milliseconds timeout);
  // Sends it `signal`; what it prints afterwards is read by Finish.
  void Signal(int signal);
  // What it printed so far.
  const ChildOutput& output() const { return output_; }

 private:
  bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1;
  pollfd fds_[2] = {};  // standard output and error
  ChildOutput output_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
