/*
 * Exercises the device layer end to end through a TestDevice registered under kName and opened by
 * its path. Controls with kEcho or kFail are settled inside OnRequest; every other request waits
 * in a deque until a test thread calls Take and then Complete, or until a cancel removes it. Each
 * test opens the device through the fixture, which unregisters it and closes any handle still held
 * in handle_. The tests pin down exclusive, case-insensitive opening, output capping, completion
 * through events and OverlappedResult, work run on a waiting reader's thread, and the rule that a
 * cancel and a completion settle each request once.
 */
#include "platform/device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "tests/support/case_name.h"

namespace platform {
namespace {

constexpr char kName[] = "PlatformTestDevice";
constexpr char kPath[] = "\\\\.\\PlatformTestDevice";
// The reply is the input reversed, e.g. {1,2,3,4} gives {4,3,2,1}, so a test can see both the data
// and how much of it was copied.
constexpr uint32_t kEcho = 0x100;  // completes at once with the input reversed
constexpr uint32_t kFail = 0x200;  // completes at once with a failure
// Buffers start out holding this value, so a test can tell that a cancelled or late completion
// never wrote to them.
constexpr uint64_t kSentinel = 0x5A5A5A5A5A5A5A5Aull;

// Completes controls at once and keeps reads, writes and other controls until the test
// completes them.
class TestDevice : public Device {
 public:
  // Records the opener's process id, which DeviceOpenTest compares with CurrentProcessId.
  void OnOpen(uint32_t opener_process_id) override {
    std::lock_guard lock(mutex_);
    opener_ = opener_process_id;
    ++opens_;
  }
  void OnClose() override {
    std::lock_guard lock(mutex_);
    ++closes_;
    // Every request was settled before the close.
    EXPECT_TRUE(held_.empty());
  }
  // Echo and fail controls complete on the calling thread without the lock; anything else is
  // queued and Take is woken.
  void OnRequest(std::shared_ptr<DeviceRequest> request) override {
    if (request->kind == DeviceRequest::Kind::kControl && request->code == kEcho) {
      std::vector<uint8_t> reply(request->input.rbegin(), request->input.rend());
      request->Complete(kErrorSuccess, reply.data(), reply.size(), reply.size());
      return;
    }
    if (request->kind == DeviceRequest::Kind::kControl && request->code == kFail) {
      request->Complete(kErrorInvalidParameter, 0);
      return;
    }
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(request));
    changed_.notify_all();
  }
  // Removes by shared_ptr identity; when the test has already taken the request nothing is erased,
  // but cancels_ still counts, which the cancel tests rely on.
  void OnCancel(const std::shared_ptr<DeviceRequest>& request) override {
    std::lock_guard lock(mutex_);
    ++cancels_;
    held_.erase(std::remove(held_.begin(), held_.end(), request), held_.end());
  }

  // The oldest held request, waiting for one to arrive.
  std::shared_ptr<DeviceRequest> Take() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups; with no request ever arriving this blocks for good.
    changed_.wait(lock, [&] { return !held_.empty(); });
    auto request = held_.front();
    held_.pop_front();
    return request;
  }
  int opens() {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  int closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }
  int cancels() {
    std::lock_guard lock(mutex_);
    return cancels_;
  }
  uint32_t opener() {
    std::lock_guard lock(mutex_);
    return opener_;
  }

 private:
  // Guards every field below, since driver threads in the tests call Take and the counters while
  // the device layer calls the hooks.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<DeviceRequest>> held_;
  uint32_t opener_ = 0;
  int opens_ = 0;
  int closes_ = 0;
  int cancels_ = 0;
};

class DeviceTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(RegisterDevice(kName, device_)); }
  void TearDown() override {
    // Tests that close the handle themselves set handle_ to nullptr, so it is not closed a second
    // time here.
    CloseDevice(handle_);
    UnregisterDevice(kName);
  }
  void Open() {
    handle_ = OpenDevice(kPath);
    ASSERT_NE(handle_, nullptr);
  }

  std::shared_ptr<TestDevice> device_ = std::make_shared<TestDevice>();
  DeviceHandle* handle_ = nullptr;
};

struct OpenCase {
  const char* name;
  const char* path;
  bool already_open;
  uint32_t error;  // kErrorSuccess when the open succeeds
};

class DeviceOpenTest : public DeviceTest, public testing::WithParamInterface<OpenCase> {};

// For second_open the fixture's open is still held, so this OpenDevice is refused with access
// denied; a successful open must also have reported this process as the opener.
TEST_P(DeviceOpenTest, OpensExclusivelyByName) {
  const OpenCase& c = GetParam();
  if (c.already_open) Open();
  DeviceHandle* second = OpenDevice(c.path);
  if (c.error == kErrorSuccess) {
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(device_->opener(), CurrentProcessId());
    CloseDevice(second);
  } else {
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(LastError(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DeviceOpenTest,
    testing::Values(OpenCase{"exact", kPath, false, kErrorSuccess},
                    OpenCase{"case_insensitive", "\\\\.\\PLATFORMtestdevice", false, kErrorSuccess},
                    OpenCase{"second_open", kPath, true, kErrorAccessDenied},
                    OpenCase{"unregistered", "\\\\.\\Nobody", false, kErrorFileNotFound},
                    OpenCase{"without_prefix", kName, false, kErrorFileNotFound}),
    testing_support::CaseName());

// After a close the same name opens again and OnOpen runs a second time; the registration is still
// in place, so a differently cased name is refused.
TEST_F(DeviceTest, ClosedDeviceOpensAgain) {
  Open();
  CloseDevice(handle_);
  handle_ = nullptr;
  EXPECT_EQ(device_->closes(), 1);
  Open();
  EXPECT_EQ(device_->opens(), 2);
  EXPECT_FALSE(RegisterDevice("platformtestDEVICE", device_)) << "names are case-insensitive";
}

TEST_F(DeviceTest, SynchronousControlCopiesAtMostTheOutputSize) {
  Open();
  const uint8_t in[4] = {1, 2, 3, 4};
  std::array<uint8_t, 4> out{};
  uint32_t bytes = 0;
  ASSERT_TRUE(DeviceControl(handle_, kEcho, in, sizeof(in), out.data(), 4, &bytes, nullptr));
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(out, (std::array<uint8_t, 4>{4, 3, 2, 1}));

  // With an output size of 2 only {4,3}, the first two bytes of the reply, are copied, and the
  // last two 0xEE bytes stay as they were.
  std::array<uint8_t, 4> small{0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_TRUE(DeviceControl(handle_, kEcho, in, sizeof(in), small.data(), 2, &bytes, nullptr));
  EXPECT_EQ(bytes, 2u) << "the count never exceeds the caller's buffer";
  EXPECT_EQ(small, (std::array<uint8_t, 4>{4, 3, 0xEE, 0xEE}));
}

// A failing control reports the device's status both with and without an Overlapped; in the
// overlapped case the unset event is still set, because the request did complete.
TEST_F(DeviceTest, FailedControlReportsTheDevicesStatus) {
  Open();
  uint32_t out = 0;
  EXPECT_FALSE(DeviceControl(handle_, kFail, nullptr, 0, &out, 4, nullptr, nullptr));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  Event event(Event::Reset::kManual, false);
  Overlapped overlapped;
  overlapped.event = &event;
  EXPECT_FALSE(DeviceControl(handle_, kFail, nullptr, 0, &out, 4, nullptr, &overlapped));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_EQ(event.Wait(0), kWaitObject0);
  EXPECT_FALSE(DeviceControl(nullptr, kEcho, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

// An overlapped control that completes at once returns true with its byte count, as a synchronous
// one does, and leaves the event set.
TEST_F(DeviceTest, OverlappedControlCompletedAtOnceSucceedsAndSetsTheEvent) {
  Open();
  const uint32_t in = 0x01020304;
  uint32_t out = 0;
  uint32_t bytes = 0;
  Event event(Event::Reset::kManual, true);
  Overlapped overlapped;
  overlapped.event = &event;
  ASSERT_TRUE(DeviceControl(handle_, kEcho, &in, 4, &out, 4, &bytes, &overlapped));
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(out, 0x04030201u);
  EXPECT_EQ(event.Wait(0), kWaitObject0);
}

// The auto-reset event starts set; issuing the read clears it, and a non-waiting OverlappedResult
// reports the read as incomplete until the driver thread completes it with 8 bytes holding 4096.
TEST_F(DeviceTest, OverlappedReadCompletesThroughItsEvent) {
  Open();
  uint64_t buffer = kSentinel;
  Event event(Event::Reset::kAuto, true);
  Overlapped overlapped;
  overlapped.event = &event;
  ASSERT_FALSE(ReadDevice(handle_, &buffer, sizeof(buffer), nullptr, &overlapped));
  ASSERT_EQ(LastError(), kErrorIoPending);
  EXPECT_EQ(event.Wait(0), kWaitTimeout) << "issuing the read resets the event";
  uint64_t bytes = 0;
  EXPECT_FALSE(OverlappedResult(handle_, &overlapped, &bytes, false));
  EXPECT_EQ(LastError(), kErrorIoIncomplete);

  std::thread driver([&] {
    auto request = device_->Take();
    EXPECT_EQ(request->kind, DeviceRequest::Kind::kRead);
    EXPECT_EQ(request->output_size, 8u);
    const uint64_t count = 4096;
    // Returns true because the request is still pending; the cancel tests show the false case.
    EXPECT_TRUE(request->Complete(kErrorSuccess, &count, sizeof(count), sizeof(count)));
  });
  EXPECT_EQ(event.Wait(5000), kWaitObject0);
  driver.join();
  ASSERT_TRUE(OverlappedResult(handle_, &overlapped, &bytes, false));
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(buffer, 4096u);
}

// A driver that offers its work to the thread waiting for a read has that thread do it: the work
// runs there whenever its descriptor is readable and completes the read, with no thread of the
// driver's. Without work that completes it, the wait still ends at its time-out.
TEST_F(DeviceTest, AWaitingReaderDoesTheWorkItsDriverOffers) {
  Open();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  uint64_t buffer = kSentinel;
  Event done(Event::Reset::kManual, false);
  Overlapped overlapped;
  overlapped.event = &done;
  ASSERT_FALSE(ReadDevice(handle_, &buffer, sizeof(buffer), nullptr, &overlapped));
  std::shared_ptr<DeviceRequest> request = device_->Take();
  std::vector<std::thread::id> served_on;
  int reads_left = 2;  // the first byte only drains the pipe
  // The work runs whenever pipe_fds[0] is readable; the first run drains 'a', drops reads_left
  // from 2 to 1 and returns without completing, so the first WaitServing times out.
  request->Offer(
      pipe_fds[0], std::make_shared<const std::function<void()>>([&] {
        served_on.push_back(std::this_thread::get_id());
        char byte;
        ASSERT_EQ(read(pipe_fds[0], &byte, 1), 1);
        if (--reads_left > 0) return;
        const uint64_t count = 64;
        EXPECT_TRUE(request->Complete(kErrorSuccess, &count, sizeof(count), sizeof(count)));
      }));
  Event* const events[] = {&done};

  ASSERT_EQ(write(pipe_fds[1], "a", 1), 1);
  EXPECT_EQ(WaitServing(&overlapped, events, 50), kWaitTimeout);
  ASSERT_EQ(served_on.size(), 1u);
  // The delay lets the main thread be inside the second WaitServing when 'b' arrives, so the
  // completing run must happen during that wait.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(write(pipe_fds[1], "b", 1), 1);
  });
  EXPECT_EQ(WaitServing(&overlapped, events, 5000), kWaitObject0);
  writer.join();
  // Both runs happened on the test's own thread, the one that called WaitServing.
  EXPECT_EQ(served_on, (std::vector<std::thread::id>(2, std::this_thread::get_id())));
  EXPECT_EQ(buffer, 64u);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(DeviceTest, OverlappedWriteHandsTheDataToTheDevice) {
  Open();
  const uint64_t size = 1234;
  Event event(Event::Reset::kManual, false);
  Overlapped overlapped;
  overlapped.event = &event;
  // The device sees the written bytes in request->input; the write stays pending until the driver
  // thread completes it.
  ASSERT_FALSE(WriteDevice(handle_, &size, sizeof(size), nullptr, &overlapped));
  ASSERT_EQ(LastError(), kErrorIoPending);
  std::thread driver([&] {
    auto request = device_->Take();
    EXPECT_EQ(request->kind, DeviceRequest::Kind::kWrite);
    uint64_t seen = 0;
    ASSERT_EQ(request->input.size(), sizeof(seen));
    std::memcpy(&seen, request->input.data(), sizeof(seen));
    EXPECT_EQ(seen, 1234u);
    request->Complete(kErrorSuccess, 100);  // more than was written: capped
  });
  uint64_t bytes = 0;
  // Waiting here blocks until the driver completes; the reported count is 8, not the 100 given to
  // Complete, because it is capped at the written size.
  EXPECT_TRUE(OverlappedResult(handle_, &overlapped, &bytes, true));
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(event.Wait(0), kWaitObject0);
  driver.join();
}

TEST_F(DeviceTest, SynchronousReadWaitsForTheDevice) {
  Open();
  // The driver thread may start before the read is issued; Take simply waits until the request is
  // queued.
  std::thread driver([&] {
    const uint64_t count = 77;
    device_->Take()->Complete(kErrorSuccess, &count, sizeof(count), sizeof(count));
  });
  uint64_t buffer = 0;
  uint32_t bytes = 0;
  EXPECT_TRUE(ReadDevice(handle_, &buffer, sizeof(buffer), &bytes, nullptr));
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(buffer, 77u);
  driver.join();
}

// The request is taken before the cancel, so OnCancel erases nothing but still counts once; the
// result is aborted with the byte count reset from 99 to 0, and a later Complete returns false.
TEST_F(DeviceTest, CancelCompletesAPendingReadAsCancelled) {
  Open();
  uint64_t buffer = kSentinel;
  Event event(Event::Reset::kManual, false);
  Overlapped overlapped;
  overlapped.event = &event;
  ASSERT_FALSE(ReadDevice(handle_, &buffer, sizeof(buffer), nullptr, &overlapped));
  auto request = device_->Take();
  ASSERT_TRUE(CancelIo(handle_));
  EXPECT_EQ(event.Wait(0), kWaitObject0);
  uint64_t bytes = 99;
  EXPECT_FALSE(OverlappedResult(handle_, &overlapped, &bytes, false));
  EXPECT_EQ(LastError(), kErrorOperationAborted);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(device_->cancels(), 1);

  const uint64_t late = 1;
  EXPECT_FALSE(request->Complete(kErrorSuccess, &late, sizeof(late), sizeof(late)));
  EXPECT_EQ(buffer, kSentinel) << "a late completion never reaches the caller's buffer";
}

TEST_F(DeviceTest, CloseCancelsWhatIsPendingBeforeTheDeviceHearsOfIt) {
  Open();
  auto buffer = std::make_unique<uint64_t>(kSentinel);
  Overlapped overlapped;
  // No event is attached here; the close alone must settle the request.
  ASSERT_FALSE(ReadDevice(handle_, buffer.get(), sizeof(uint64_t), nullptr, &overlapped));
  auto request = device_->Take();
  // The close cancels the pending read before OnClose runs, which is why cancels and closes are
  // both 1 and OnClose finds held_ empty.
  CloseDevice(handle_);
  handle_ = nullptr;
  EXPECT_EQ(device_->cancels(), 1);
  EXPECT_EQ(device_->closes(), 1);
  buffer.reset();  // the caller's storage is gone; the driver still holds the request
  // The caller's buffer has been freed; Complete returns false and nothing is written into it.
  EXPECT_FALSE(request->Complete(kErrorSuccess, &kSentinel, 8, 8));
}

// In each of 300 rounds a driver thread's Complete races CancelIo; whichever result
// OverlappedResult gives must match whether Complete returned true, with the buffer holding i or
// still kSentinel.
TEST_F(DeviceTest, CompletionRacingCancelSettlesEachRequestOnce) {
  Open();
  int completed = 0;
  int cancelled = 0;
  for (int i = 0; i < 300; ++i) {
    uint64_t buffer = kSentinel;
    Event event(Event::Reset::kManual, false);
    Overlapped overlapped;
    overlapped.event = &event;
    ASSERT_FALSE(ReadDevice(handle_, &buffer, sizeof(buffer), nullptr, &overlapped));
    auto request = device_->Take();
    bool driver_won = false;
    std::thread driver([&] {
      const uint64_t value = i;
      // driver_won is read only after join, so the main thread sees the thread's write.
      driver_won = request->Complete(kErrorSuccess, &value, sizeof(value), sizeof(value));
    });
    ASSERT_TRUE(CancelIo(handle_));
    driver.join();
    ASSERT_EQ(event.Wait(0), kWaitObject0);
    uint64_t bytes = 0;
    const bool ok = OverlappedResult(handle_, &overlapped, &bytes, false);
    ASSERT_EQ(ok, driver_won);
    if (ok) {
      EXPECT_EQ(buffer, static_cast<uint64_t>(i));
      ++completed;
    } else {
      EXPECT_EQ(LastError(), kErrorOperationAborted);
      EXPECT_EQ(buffer, kSentinel);
      ++cancelled;
    }
  }
  // OnCancel ran only for the rounds the cancel won, so its count equals the aborted results.
  EXPECT_EQ(device_->cancels(), cancelled);
  EXPECT_EQ(completed + cancelled, 300);
}

}  // namespace
}  // namespace platform
