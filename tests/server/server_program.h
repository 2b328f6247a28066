// The location-server program as tests run it: started by hand with its standard error read,
// the hellos a client sends it, and a scratch folder. A test target that includes this defines
// LOCATION_SERVER_PATH.
#ifndef TESTS_SERVER_SERVER_PROGRAM_H_
#define TESTS_SERVER_SERVER_PROGRAM_H_

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "doze/credential.h"
#include "doze/crypto.h"
#include "doze/hello.h"
#include "doze/session_keys.h"
#include "tests/support/loopback.h"

namespace server_testing {

// The program started by hand, so that a test sees it listen before it talks to it or signals.
class RunningServer {
 public:
  // `journal_stream`: the JOURNAL_STREAM it finds, as under systemd; none when null.
  // `nofile`: its soft and hard descriptor limits, when not zero.
  explicit RunningServer(std::vector<std::string> args, const char* journal_stream = nullptr,
                         rlimit nofile = {0, 0}) {
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err[1], 2);
      close(err[0]);
      if (nofile.rlim_max != 0) setrlimit(RLIMIT_NOFILE, &nofile);
      if (journal_stream != nullptr) {
        setenv("JOURNAL_STREAM", journal_stream, 1);
      } else {
        unsetenv("JOURNAL_STREAM");
      }
      std::vector<char*> argv{const_cast<char*>(LOCATION_SERVER_PATH)};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(LOCATION_SERVER_PATH, argv.data());
      _exit(127);
    }
    close(err[1]);
    err_ = err[0];
  }
  ~RunningServer() {
    if (err_ >= 0) close(err_);
  }

  // Reads its standard error until `count` addresses are listened on; they are returned.
  std::vector<std::string> WaitListening(size_t count) {
    std::vector<std::string> addresses;
    const std::string marker = "Listening on ";
    size_t at = 0;
    while (addresses.size() < count) {
      const size_t found = log_.find(marker, at);
      const size_t end = found == std::string::npos ? found : log_.find('\n', found);
      if (end != std::string::npos) {
        addresses.push_back(log_.substr(found + marker.size(), end - found - marker.size()));
        at = end;
      } else if (!ReadMore()) {
        break;
      }
    }
    return addresses;
  }

  // Signals the program and returns its exit status once its output has ended.
  int Stop(int signum) {
    kill(pid_, signum);
    while (ReadMore()) {
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    return status;
  }

  // Reads its standard error until it holds `text` after what it held at `from`; false when the
  // program ended or `timeout_ms` passed first.
  bool WaitFor(const std::string& text, int timeout_ms, size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (log_.find(text, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{err_, POLLIN, 0};
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      if (!ReadMore()) return false;
    }
    return true;
  }

  // Signals the program and goes on.
  void Signal(int signum) { kill(pid_, signum); }

  const std::string& log() const { return log_; }

 private:
  bool ReadMore() {
    char buf[512];
    const ssize_t n = read(err_, buf, sizeof(buf));
    if (n > 0) log_.append(buf, static_cast<size_t>(n));
    return n > 0;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  std::string log_;
};

inline doze_credential_t BuiltinCredential() {
  doze_credential_t credential;
  EXPECT_EQ(doze_crypto_startup(), 0);
  doze_credential_parse(doze_credential_builtin, doze_credential_builtin_len, &credential);
  return credential;
}

// A hello of `type` under `credential`, as a TCP connection (session flag 0), a UDP channel
// (flag 1, both with `target`) or a ping would send it.
inline std::string HelloOf(const doze_credential_t& credential, int type, int flag,
                           const sockaddr_storage* target) {
  doze_session_keys_t keys;
  doze_session_keys_init(&keys, flag);
  doze_hello_t hello;
  std::string wire(DOZE_HELLO_WIRE_CAPACITY, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(wire.data());
  if (type == DOZE_HELLO_CONNECT) {
    EXPECT_EQ(doze_hello_init_target(&hello, &credential, &keys,
                                     reinterpret_cast<const sockaddr*>(target)),
              0);
    doze_hello_serialize(&hello, bytes, wire.size());
    wire.resize(static_cast<size_t>(doze_hello_append_target(&hello, bytes, wire.size())));
  } else {
    EXPECT_EQ(doze_hello_init(&hello, &credential, &keys, type), 0);
    wire.resize(static_cast<size_t>(doze_hello_serialize(&hello, bytes, wire.size())));
  }
  return wire;
}

inline std::string HelloTo(const sockaddr_storage& target) {
  return HelloOf(BuiltinCredential(), DOZE_HELLO_CONNECT, 0, &target);
}

inline uint16_t ListenPort(const std::string& listening) {
  return static_cast<uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));
}

// A folder of the test's own, removed with what it holds.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/location-server-test-XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    path_ = name;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sends `request` to the metrics address and returns the whole answer, head and body.
inline std::string HttpExchange(const sockaddr_storage& address, const std::string& request) {
  const int fd = testing_support::ConnectTo(address);
  if (fd < 0) return "";
  std::string answer;
  if (testing_support::SendAll(fd, request.data(), request.size())) {
    answer = testing_support::RecvToEnd(fd);
  }
  close(fd);
  return answer;
}

// The body of GET /metrics.
inline std::string Scrape(const sockaddr_storage& address) {
  const std::string answer = HttpExchange(address, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  const size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

// The value of the series `series` ("name{labels}" as the page writes it), or -1 when absent.
inline long long MetricValue(const std::string& page, const std::string& series) {
  size_t at = page.rfind("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(page.substr(at + series.size() + 2));
}

// The metrics address the server's log names ("Metrics on http://ADDR/metrics").
inline sockaddr_storage MetricsAddress(const std::string& log) {
  const std::string marker = "Metrics on http://127.0.0.1:";
  const size_t at = log.find(marker);
  if (at == std::string::npos) return sockaddr_storage{};
  return testing_support::Loopback4(
      static_cast<uint16_t>(std::stoi(log.substr(at + marker.size()))));
}

}  // namespace server_testing

#endif  // TESTS_SERVER_SERVER_PROGRAM_H_
