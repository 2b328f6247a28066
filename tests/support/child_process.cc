#include "tests/support/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// Reads what the open descriptors of `fds` hold within `timeout_ms` (-1: no limit) into `sinks`,
// closing those that ended; the number still open. Both outputs are read together so that a
// child filling one pipe cannot stall on the other.
int ReadReady(pollfd (&fds)[2], std::string* const (&sinks)[2], int timeout_ms) {
  if (poll(fds, 2, timeout_ms) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  return (fds[0].fd >= 0 ? 1 : 0) + (fds[1].fd >= 0 ? 1 : 0);
}

void Collect(int out_fd, int err_fd, ChildOutput& output) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* const sinks[2] = {&output.out, &output.err};
  while (ReadReady(fds, sinks, -1) > 0) {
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

// Starts `argv` with its three standard streams on pipes; the parent's ends are returned.
pid_t Spawn(const std::vector<std::string>& argv, int* in, int* out, int* err) {
  std::fflush(nullptr);
  // A program that ends before reading its input closes the pipe under our write: that is an
  // outcome to observe, not a reason to die.
  signal(SIGPIPE, SIG_IGN);
  Pipe in_pipe, out_pipe, err_pipe;
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    RedirectOutputs(out_pipe, err_pipe);
    dup2(in_pipe.read_end, STDIN_FILENO);
    close(in_pipe.read_end);
    close(in_pipe.write_end);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe.read_end);
  close(out_pipe.write_end);
  close(err_pipe.write_end);
  *in = in_pipe.write_end;
  *out = out_pipe.read_end;
  *err = err_pipe.read_end;
  return pid;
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
  RunningProgram program(argv);
  return program.Finish(input, std::chrono::milliseconds(-1));
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv) {
  int out, err;
  pid_ = Spawn(argv, &in_, &out, &err);
  fds_[0] = {out, POLLIN, 0};
  fds_[1] = {err, POLLIN, 0};
}

void RunningProgram::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, fds_[0].fd, fds_[1].fd}) {
    if (fd >= 0) close(fd);
  }
}

bool RunningProgram::ReadUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string* const sinks[2] = {&output_.out, &output_.err};
  while (!done()) {
    int wait_ms = -1;
    if (timeout.count() >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(left.count());
    }
    if (ReadReady(fds_, sinks, wait_ms) == 0) return done();
  }
  return true;
}

bool RunningProgram::WaitForError(const std::string& text, std::chrono::milliseconds timeout) {
  return ReadUntil([&] { return output_.err.find(text) != std::string::npos; }, timeout);
}

ChildOutput RunningProgram::Finish(const std::string& input, std::chrono::milliseconds timeout) {
  if (!input.empty()) (void)!write(in_, input.data(), input.size());
  close(in_);
  in_ = -1;
  const bool ended = ReadUntil([this] { return fds_[0].fd < 0 && fds_[1].fd < 0; }, timeout);
  if (!ended) kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  output_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output_;
}

}  // namespace testing_support
