// The client object around its connections: accepting only while running, the credential check.
extern "C" {
#include "client/client_internal.h"
#include "common/errors.h"
}

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/tunnel_host.h"

namespace {

using testing_support::PortOf;
using testing_support::TunnelHost;

TEST(Client, LeavesConnectionsInTheBacklogUntilItRuns) {
  TunnelHost host;
  const sockaddr_storage listener4 = host.Listener4();
  const sockaddr_storage listener6 = host.Listener6();
  EXPECT_EQ(listener4.ss_family, AF_INET);
  EXPECT_NE(PortOf(listener4), 0);
  EXPECT_EQ(listener6.ss_family, AF_INET6);
  EXPECT_NE(PortOf(listener6), 0);

  testing_support::StderrCapture log;
  const int app = testing_support::ConnectTo(listener4);
  ASSERT_GE(app, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  host.Close();
  close(app);
  EXPECT_EQ(log.Take(), "");
  EXPECT_EQ(host.get_settings_calls(), 0);
  EXPECT_EQ(host.conn_closed_calls(), 0);
}

TEST(Client, RunRefusesACredentialShorterThan192Bytes) {
  TunnelHost host;
  EXPECT_EQ(doze__client_run_with_credential(&host.client_, doze_credential_builtin,
                                             DOZE_CREDENTIAL_SIZE - 1),
            VEVI_EACCES);
  EXPECT_EQ(VEVI_EACCES, -4092);
}

}  // namespace
