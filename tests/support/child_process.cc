#include "tests/support/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace testing_support {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    read_end = fds[0];
    write_end = fds[1];
  }
};

// Reads both outputs together so that a child filling one pipe cannot stall on the other.
void Collect(int out_fd, int err_fd, ChildOutput& output) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

ChildOutput Wait(pid_t pid, Pipe& out, Pipe& err) {
  ChildOutput output;
  close(out.write_end);
  close(err.write_end);
  Collect(out.read_end, err.read_end, output);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
  return output;
}

// Leaves the child only its standard descriptors on the pipes: a copy it kept would pass to
// any daemon it starts and hold the pipe open after the child ends.
void RedirectOutputs(Pipe& out, Pipe& err) {
  dup2(out.write_end, STDOUT_FILENO);
  dup2(err.write_end, STDERR_FILENO);
  close(out.read_end);
  close(err.read_end);
  close(out.write_end);
  close(err.write_end);
}

}  // namespace

ChildOutput RunInChild(const std::function<void()>& body) {
  std::fflush(nullptr);
  Pipe out, err;
  const pid_t pid = fork();
  if (pid == 0) {
    RedirectOutputs(out, err);
    body();
    std::cout.flush();
    std::cerr.flush();
    std::exit(0);
  }
  return Wait(pid, out, err);
}

ChildOutput RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  std::fflush(nullptr);
  // A program that ends before reading its input closes the pipe under our write: that is an
  // outcome to observe, not a reason to die.
  signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    RedirectOutputs(out, err);
    dup2(in.read_end, STDIN_FILENO);
    close(in.read_end);
    close(in.write_end);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in.read_end);
  if (!input.empty()) (void)!write(in.write_end, input.data(), input.size());
  close(in.write_end);
  return Wait(pid, out, err);
}

}  // namespace testing_support
