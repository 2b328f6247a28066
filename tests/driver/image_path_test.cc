// processImagePath over a fake driver that reports image paths in device form.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/nfapi.h"
#include "platform/device.h"
#include "platform/sync.h"
#include "platform/volume.h"
#include "tests/driver/fake/fake_driver.h"
#include "tests/driver/fake/handler_recorder.h"
#include "tests/support/case_name.h"

namespace {

struct ImagePathCase {
  std::string name;
  std::u16string reported;  // by the driver, UTF-16LE
  uint32_t capacity;
  bool ok;
  std::wstring expected;
};

class ImagePathTest : public testing::TestWithParam<ImagePathCase> {
 protected:
  void SetUp() override {
    platform::ResetVolumesForTesting();
    driver_ = std::make_shared<testing_support::FakeDriver>(4096, 4096);
    ASSERT_TRUE(platform::RegisterDevice("Duradiimagetest", driver_));
  }
  void TearDown() override {
    nfapi::stopSession();
    platform::UnregisterDevice("Duradiimagetest");
    testing_support::HandlerRecorder::Get().Reset();
  }

  std::shared_ptr<testing_support::FakeDriver> driver_;
};

TEST_P(ImagePathTest, GivesTheDriveLetterForm) {
  const ImagePathCase& c = GetParam();
  wchar_t buffer[600];
  std::fill(std::begin(buffer), std::end(buffer), L'#');
  EXPECT_FALSE(nfapi::processImagePath(10, buffer, 600));  // no session

  ASSERT_EQ(nfapi::startSession("imagetest", testing_support::HandlerRecorder::Get().table()),
            nfapi::SUCCESS);
  driver_->SetImagePath(c.reported);
  platform::SetLastError(0);
  ASSERT_EQ(nfapi::processImagePath(10, buffer, c.capacity), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(std::wstring(buffer), c.expected);
  EXPECT_EQ(buffer[c.expected.size() + 1], L'#');  // nothing written past the terminator
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImagePathTest,
    testing::Values(ImagePathCase{"KnownVolume", u"\\Device\\HarddiskVolume1\\usr\\bin\\curl", 260,
                                  true, L"C:\\usr\\bin\\curl"},
                    ImagePathCase{"UnknownVolumeUnchanged", u"\\Device\\HarddiskVolume9\\bin\\sh",
                                  260, true, L"\\Device\\HarddiskVolume9\\bin\\sh"},
                    ImagePathCase{"SurrogatePair", u"\\Device\\HarddiskVolume1\\x\U0001F600", 260,
                                  true, L"C:\\x\U0001F600"},
                    ImagePathCase{"NothingReported", u"", 260, false, L""},
                    // A reply that fills the whole buffer may have been cut short.
                    ImagePathCase{"ReplyFillsTheBuffer",
                                  u"\\Device\\HarddiskVolume1\\" + std::u16string(256, u'a'), 280,
                                  false, L""},
                    ImagePathCase{"LongestReply",
                                  u"\\Device\\HarddiskVolume1\\" + std::u16string(255, u'a'), 280,
                                  true, L"C:\\" + std::wstring(255, L'a')}),
    testing_support::CaseName());

TEST_F(ImagePathTest, SmallBufferIsRefusedAsNotEnoughMemory) {
  ASSERT_EQ(nfapi::startSession("imagetest", testing_support::HandlerRecorder::Get().table()),
            nfapi::SUCCESS);
  wchar_t buffer[259];
  EXPECT_FALSE(nfapi::processImagePath(10, buffer, 259));
  EXPECT_EQ(platform::LastError(), platform::kErrorNotEnoughMemory);
  EXPECT_FALSE(nfapi::processImagePath(10, nullptr, 260));
  EXPECT_EQ(platform::LastError(), platform::kErrorNotEnoughMemory);
}

}  // namespace
