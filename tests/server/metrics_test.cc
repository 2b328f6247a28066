// The metrics page of the location-server program: what it answers on which request, that
// promtool takes it, and that its counters move with what clients and probers do.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "doze/credential_file.h"
#include "tests/server/server_program.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/udp_socket.h"

namespace {

using server_testing::HelloOf;
using server_testing::HttpExchange;
using server_testing::ListenPort;
using server_testing::MetricsAddress;
using server_testing::MetricValue;
using server_testing::RunningServer;
using server_testing::Scrape;
using server_testing::ScratchDir;

// The greeting time limit given to MetricsServer; kept short so the silent connection in the
// counters test times out and is counted quickly.
constexpr int kHelloTimeoutMs = 300;

// promtool's verdict on a page: empty when it takes it, else what it says.
std::string PromtoolProblems(const std::string& page) {
  // The page goes to promtool on its standard input; on a non-zero exit its standard output and
  // error are returned with the code, so a rejection is never empty.
  const auto result =
      testing_support::RunProgram({"/bin/sh", "-c", "exec promtool check metrics"}, page);
  return result.exit_code == 0
             ? ""
             : result.out + result.err + "(exit " + std::to_string(result.exit_code) + ")";
}

bool PromtoolInstalled() {
  // "command -v" exits 0 only when the name resolves on PATH.
  return testing_support::RunProgram({"/bin/sh", "-c", "command -v promtool"}).exit_code == 0;
}

// A server that serves metrics, with a credential of its own, loopback targets but 127.0.0.9,
// and a short greeting time limit.
class MetricsServer {
 public:
  // Creates and reads its own credential file, runs crypto startup before parsing it, starts the
  // server with that file as its only credential, waits for the listener and for the metrics line,
  // then takes the metrics address from the log; `address_` stays zeroed unless exactly one
  // listener is reported.
  MetricsServer() {
    EXPECT_EQ(doze_credential_file_create(dir_.File("own.cred").c_str()), 0);
    uint8_t blob[DOZE_CREDENTIAL_SIZE];
    EXPECT_EQ(doze_credential_file_read(dir_.File("own.cred").c_str(), blob), 0);
    EXPECT_EQ(doze_crypto_startup(), 0);
    doze_credential_parse(blob, sizeof(blob), &credential_);
    server_ = std::make_unique<RunningServer>(std::vector<std::string>{
        "--listen", "127.0.0.1:0", "--allow", "127.0.0.0/8", "--deny", "127.0.0.9",
        "--hello-timeout", std::to_string(kHelloTimeoutMs), "--credential", dir_.File("own.cred"),
        "--metrics", "127.0.0.1:0"});
    const std::vector<std::string> listening = server_->WaitListening(1);
    EXPECT_EQ(listening.size(), 1u) << server_->log();
    if (listening.size() == 1) address_ = testing_support::Loopback4(ListenPort(listening[0]));
    EXPECT_TRUE(server_->WaitFor("Metrics on http://", 5000)) << server_->log();
    metrics_ = MetricsAddress(server_->log());
  }
  // Stops the server with SIGTERM; the exit status is not checked.
  ~MetricsServer() { server_->Stop(SIGTERM); }

  const sockaddr_storage& address() const { return address_; }
  const sockaddr_storage& metrics() const { return metrics_; }
  const doze_credential_t& credential() const { return credential_; }
  RunningServer& program() { return *server_; }

 private:
  ScratchDir dir_;
  doze_credential_t credential_{};
  std::unique_ptr<RunningServer> server_;
  sockaddr_storage address_{};
  sockaddr_storage metrics_{};
};

// Sends `wire` on a new connection; returns the connection.
int Send(const sockaddr_storage& address, const std::string& wire) {
  const int fd = testing_support::ConnectTo(address);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(testing_support::SendAll(fd, wire.data(), wire.size()));
  return fd;
}

// All counters are compared as differences between a scrape before and one after the traffic, so
// the checks hold whatever the server counted earlier.
TEST(LocationServerMetrics, CountersMoveWithTrafficAndRefusals) {
  MetricsServer server;
  testing_support::TcpPeer target(testing_support::Echo);
  sockaddr_storage denied = target.address();
  reinterpret_cast<sockaddr_in*>(&denied)->sin_addr.s_addr = htonl(0x7f000009);
  const std::string before = Scrape(server.metrics());
  ASSERT_TRUE(PromtoolInstalled()) << "promtool (Debian's prometheus) is missing";
  EXPECT_EQ(PromtoolProblems(before), "") << before;

  // A client served, its session open while the page is read.
  const std::string greeting =
      HelloOf(server.credential(), DOZE_HELLO_CONNECT, 0, &target.address());
  const int served = Send(server.address(), greeting + "ping");
  std::string got(DOZE_HELLO_REPLY_SIZE + 4, '\0');
  ASSERT_TRUE(testing_support::RecvExactly(served, got.data(), got.size()));
  const std::string during = Scrape(server.metrics());
  // Scraped while the client's session is still open: one relaying session, and 4 bytes sent down,
  // the echoed "ping".
  EXPECT_EQ(MetricValue(during, "location_server_tcp_sessions{state=\"relaying\"}"), 1) << during;
  EXPECT_EQ(MetricValue(during,
                        "location_server_relayed_bytes_total{protocol=\"tcp\","
                        "direction=\"down\"}"),
            4)
      << during;
  close(served);

  // What probers and others do.
  std::vector<int> refused;
  // Five refused or silent connections: bytes that are no greeting, a greeting under the built-in
  // credential the server was not given, the served greeting sent again, a valid greeting to the
  // denied target, and a connection that sends nothing.
  refused.push_back(Send(server.address(), std::string(DOZE_HELLO_TARGET_SIZE, '\x01')));
  refused.push_back(Send(server.address(), HelloOf(server_testing::BuiltinCredential(),
                                                   DOZE_HELLO_CONNECT, 0, &target.address())));
  refused.push_back(Send(server.address(), greeting));
  refused.push_back(
      Send(server.address(), HelloOf(server.credential(), DOZE_HELLO_CONNECT, 0, &denied)));
  refused.push_back(testing_support::ConnectTo(server.address()));
  testing_support::UdpSocket pinger;
  const std::string ping = HelloOf(server.credential(), DOZE_HELLO_PING, 0, nullptr);
  pinger.SendTo(testing_support::Sa(server.address()),
                std::vector<uint8_t>(ping.begin(), ping.end()));
  EXPECT_TRUE(pinger.Receive(2000).has_value());
  // Reading each to its end waits until the server closes it, so every refusal and the greeting
  // timeout are counted before the second scrape.
  for (int fd : refused) {
    testing_support::RecvToEnd(fd);
    close(fd);
  }

  const std::string after = Scrape(server.metrics());
  EXPECT_EQ(PromtoolProblems(after), "") << after;
  // Six connections are the served one plus the five above; the two accepted greetings are the
  // served one and the one to the denied target, refused afterwards for egress.
  const std::map<std::string, long long> moved = {
      {"location_server_accepted_total{kind=\"connection\"}", 6},
      {"location_server_accepted_total{kind=\"greeting\"}", 2},
      {"location_server_accepted_total{kind=\"ping\"}", 1},
      {"location_server_refused_total{reason=\"probe\"}", 1},
      {"location_server_refused_total{reason=\"credential\"}", 1},
      {"location_server_refused_total{reason=\"replay\"}", 1},
      {"location_server_refused_total{reason=\"egress\"}", 1},
      {"location_server_refused_total{reason=\"cap\"}", 0},
      {"location_server_greeting_timeouts_total", 1},
      {"location_server_relayed_bytes_total{protocol=\"tcp\",direction=\"up\"}", 4},
      {"location_server_relayed_bytes_total{protocol=\"tcp\",direction=\"down\"}", 4},
      {"location_server_tcp_sessions{state=\"relaying\"}", 0},
  };
  for (const auto& [series, delta] : moved) {
    EXPECT_EQ(MetricValue(after, series) - MetricValue(before, series), delta) << series << "\n"
                                                                               << after;
  }
  // Only one credential file was given, so one credential is reported.
  EXPECT_EQ(MetricValue(after, "location_server_credentials"), 1);
  EXPECT_GT(MetricValue(after, "process_open_fds"), 0);
  EXPECT_GT(MetricValue(after, "process_max_fds"), MetricValue(after, "process_open_fds"));
}

struct HttpCase {
  const char* name;
  std::string request;
  const char* status_line;
  const char* also;  // in the answer too
};

// One server is shared by every request case and by the idle-connections test below, started once
// for the suite and stopped when it ends.
class LocationServerMetricsHttp : public testing::TestWithParam<HttpCase> {
 protected:
  static void SetUpTestSuite() { server_ = new MetricsServer(); }
  static void TearDownTestSuite() {
    // Deleting the server runs its destructor, which stops the process.
    delete server_;
    server_ = nullptr;
  }
  static MetricsServer* server_;
};

MetricsServer* LocationServerMetricsHttp::server_ = nullptr;

TEST_P(LocationServerMetricsHttp, AnswersGetMetricsOnlyAndCloses) {
  const HttpCase& c = GetParam();
  // The answer must begin with `status_line` followed by CRLF; an empty `also` is found in any
  // answer, so it checks only the status line.
  const std::string answer = HttpExchange(server_->metrics(), c.request);
  EXPECT_EQ(answer.rfind(std::string(c.status_line) + "\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find(c.also), std::string::npos) << answer;
}

// Only GET of exactly /metrics is served, HTTP/1.0 and a query string included; HEAD and POST get
// 405, other paths 404, and a header over 5000 bytes with no blank line ending it gets 431.
INSTANTIATE_TEST_SUITE_P(
    Requests, LocationServerMetricsHttp,
    testing::Values(
        HttpCase{"Get", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
                 "# TYPE location_server_accepted_total counter\n"},
        HttpCase{"GetHttp10WithQuery", "GET /metrics?name[]=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK",
                 "Content-Type: text/plain; version=0.0.4"},
        HttpCase{"Post", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                 "HTTP/1.1 405 Method Not Allowed", "Allow: GET\r\n"},
        HttpCase{"Head", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
                 "Connection: close\r\n"},
        HttpCase{"OtherPath", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
        HttpCase{"PathBelow", "GET /metrics/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
        HttpCase{"NotHttp", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        HttpCase{"OtherProtocol", "GET /metrics SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        HttpCase{"TooLong", "GET /metrics HTTP/1.1\r\nX: " + std::string(5000, 'x'),
                 "HTTP/1.1 431 Request Header Fields Too Large", ""}),
    testing_support::CaseName());

// Connections that never send a request cannot keep a scrape out: the oldest go.
TEST_F(LocationServerMetricsHttp, IdleConnectionsDoNotKeepAScrapeOut) {
  // 40 connections are opened that never send a request; the scrape after them must still get a
  // full page, and the first, oldest of them must by then have been closed by the server.
  std::vector<int> idle;
  for (int i = 0; i < 40; i++) idle.push_back(testing_support::ConnectTo(server_->metrics()));
  const std::string page = Scrape(server_->metrics());
  EXPECT_NE(page.find("location_server_tcp_sessions"), std::string::npos) << page;
  bool eof = false;
  testing_support::RecvToEnd(idle.front(), &eof);
  EXPECT_TRUE(eof) << "the oldest idle connection was closed";
  for (int fd : idle) close(fd);
}

}  // namespace
