#include "zudere/engine.h"

#include <gtest/gtest.h>

#include <string>

#include "filter/store.h"
#include "platform/library.h"

namespace {

std::unique_ptr<zudere::Engine> NewEngine() {
  int result = -1;
  std::string error;
  auto engine = zudere::Engine::Create(result, error);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(error, "");
  return engine;
}

TEST(Engine, RunsItsWholeLifecycle) {
  auto engine = NewEngine();
  ASSERT_NE(engine, nullptr);
  std::string error;
  EXPECT_EQ(engine->Start(error), 0);
  EXPECT_EQ(error, "");
  engine->Stop();
}

TEST(Engine, CreationClearsTheStore) {
  auto wrapper = std::make_shared<filter::Ignore<filter::Process>>(
      std::make_shared<filter::Process>(filter::Filter::IGNORE));
  filter::GlobalStore->AddProcess(wrapper);
  auto engine = NewEngine();
  EXPECT_TRUE(filter::GlobalStore->ProcessWrappers().empty());
}

TEST(Engine, UnknownPresetIsReportedWithoutEffects) {
  auto engine = NewEngine();
  const auto flushes = platform::DnsApiCountersNow().flushes;
  for (int32_t preset : {0, 10, -3}) {
    std::string error = "previous";
    int32_t effective = -1;
    EXPECT_EQ(engine->Apply(preset, 7, effective, error), 2);
    EXPECT_EQ(error, "Unable to find rule: " + std::to_string(preset));
  }
  EXPECT_TRUE(filter::GlobalStore->ProcessWrappers().empty());
  EXPECT_TRUE(filter::GlobalStore->DnsWrappers().empty());
  EXPECT_EQ(platform::DnsApiCountersNow().flushes, flushes);
}

TEST(Engine, PingOfUnknownLocationFails) {
  auto engine = NewEngine();
  EXPECT_EQ(engine->Ping(0, nullptr, nullptr), 1);
  EXPECT_EQ(engine->Ping(99, nullptr, nullptr), 1);
}

}  // namespace
