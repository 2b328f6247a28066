// A namespace pair of its own for each test of the program with its engine: it intercepts the
// traffic of the network namespace it runs in.
#ifndef TESTS_MAIN_IN_NAMESPACE_PAIR_H_
#define TESTS_MAIN_IN_NAMESPACE_PAIR_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/namespace_pair.h"

// Programs started from the test's thread run in the client namespace.
class InNamespacePair : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    std::string error;
    pair_ = testing_support::NamespacePair::Create(&error);
    ASSERT_NE(pair_, nullptr) << error;
    in_client_ = std::make_unique<testing_support::NamespacePair::Enter>(pair_->client());
    ASSERT_TRUE(in_client_->ok());
  }
  void TearDown() override {
    in_client_.reset();
    pair_.reset();
  }

  static std::string Run(const std::vector<std::string>& argv) {
    return testing_support::RunProgram(argv).out;
  }

  // No rule of the program is left in the client namespace.
  static void ExpectNoRulesLeft() {
    EXPECT_EQ(Run({"/usr/sbin/nft", "list", "tables"}), "");
    EXPECT_EQ(Run({"/usr/sbin/iptables-nft-save"}).find("ZUDERE"), std::string::npos);
    EXPECT_EQ(Run({"/usr/sbin/ip6tables-nft-save"}).find("ZUDERE"), std::string::npos);
  }

  std::unique_ptr<testing_support::NamespacePair> pair_;
  std::unique_ptr<testing_support::NamespacePair::Enter> in_client_;
};

#endif  // TESTS_MAIN_IN_NAMESPACE_PAIR_H_
