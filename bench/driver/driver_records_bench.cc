// Records per second from the driver's in-buffer to the handlers: UDP send-direction datagrams
// from many endpoints, several per endpoint in each read so that their events merge, through
// the whole session (I/O thread, dispatch queue, worker, handler). The same run times the loop
// that only parses the records of the buffer, and reports the session's rate as a ratio to it.
//
// Run: build/release/bench/driver/driver_records_bench

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/nfapi.h"
#include "driver/record_format.h"
#include "platform/device.h"
#include "tests/driver/fake/fake_driver.h"

namespace {

constexpr int kEndpoints = 1000;
constexpr int kDatagramsPerEndpoint = 4;
constexpr int64_t kRecordsPerRead = int64_t{kEndpoints} * kDatagramsPerEndpoint;

std::atomic<int64_t> delivered{0};

void Nothing() {}
void NothingId(nfapi::ENDPOINT_ID) {}
void NothingTcp(nfapi::ENDPOINT_ID, nfapi::TcpConnInfo*) {}
void NothingData(nfapi::ENDPOINT_ID, const char*, int) {}
void NothingUdp(nfapi::ENDPOINT_ID, nfapi::UdpConnInfo*) {}
void NothingUdpRequest(nfapi::ENDPOINT_ID, nfapi::UdpConnectRequest*) {}
void NothingDatagram(nfapi::ENDPOINT_ID, const unsigned char*, const char*, int,
                     nfapi::UdpOptions*) {}
void CountDatagram(nfapi::ENDPOINT_ID, const unsigned char*, const char* buf, int len,
                   nfapi::UdpOptions*) {
  benchmark::DoNotOptimize(buf[len - 1]);
  delivered.fetch_add(1, std::memory_order_release);
  delivered.notify_all();
}

nfapi::EventHandlers handlers = {
    Nothing,         Nothing,       NothingTcp, NothingTcp, NothingTcp,        NothingData,
    NothingData,     NothingId,     NothingId,  NothingUdp, NothingUdpRequest, NothingUdp,
    NothingDatagram, CountDatagram, NothingId,  NothingId,
};

// One read's worth: every endpoint's datagrams, interleaved as they would come from many
// sockets at once.
std::vector<uint8_t> Batch(size_t datagram_bytes) {
  std::vector<uint8_t> payload = testing_support::WireAddress(nfapi::kWireFamilyIpv4, 53, 7);
  payload.resize(nfapi::kUdpDatagramHeaderSize + datagram_bytes, 0x42);
  std::memset(payload.data() + nfapi::kAddressSlotSize, 0, sizeof(nfapi::UdpOptions));
  std::vector<uint8_t> records;
  for (int round = 0; round < kDatagramsPerEndpoint; ++round) {
    for (int endpoint = 1; endpoint <= kEndpoints; ++endpoint) {
      testing_support::AppendRecord(records, nfapi::kUdpSend, endpoint, payload.data(),
                                    payload.size());
    }
  }
  return records;
}

uint64_t Parse(const std::vector<uint8_t>& batch) {
  uint64_t sum = 0;
  nfapi::ParseRecords(batch.data(), batch.size(),
                      [&sum](const nfapi::RecordView& record) { sum += record.length; });
  return sum;
}

// Records per second of the parse loop alone over `batch`.
double ParseRate(const std::vector<uint8_t>& batch) {
  constexpr int kRounds = 200;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(Parse(batch));
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<double>(kRecordsPerRead) * kRounds / elapsed.count();
}

void WaitDelivered(int64_t count) {
  for (int64_t now = delivered.load(std::memory_order_acquire); now < count;
       now = delivered.load(std::memory_order_acquire)) {
    delivered.wait(now, std::memory_order_acquire);
  }
}

// One read per iteration. The driver stays at most two reads ahead of the handlers, so that
// reading and dispatching overlap as with a busy driver while memory stays bounded.
void BM_UdpSendDatagramsToHandlers(benchmark::State& state) {
  const std::vector<uint8_t> batch = Batch(static_cast<size_t>(state.range(0)));
  auto driver = std::make_shared<testing_support::FakeDriver>(batch.size(), 256 * 1024);
  if (!platform::RegisterDevice("Duradibench", driver) ||
      nfapi::startSession("bench", &handlers) != nfapi::SUCCESS) {
    state.SkipWithError("no session");
    return;
  }
  const double parse_rate = ParseRate(batch);

  delivered = 0;
  int64_t expected = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    WaitDelivered(expected - 2 * kRecordsPerRead);
    expected += kRecordsPerRead;
    if (!driver->Deliver(batch)) {
      state.SkipWithError("the session stopped reading");
      break;
    }
  }
  WaitDelivered(expected);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  nfapi::stopSession();
  platform::UnregisterDevice("Duradibench");

  const double rate = static_cast<double>(expected) / elapsed.count();
  state.counters["records_per_s"] = rate;
  state.counters["parse_only_records_per_s"] = parse_rate;
  state.counters["ratio_to_parse_only"] = rate / parse_rate;
}

void BM_ParseOnly(benchmark::State& state) {
  const std::vector<uint8_t> batch = Batch(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Parse(batch));
  state.SetItemsProcessed(state.iterations() * kRecordsPerRead);
}

BENCHMARK(BM_UdpSendDatagramsToHandlers)
    ->Arg(64)
    ->Arg(1400)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly)->Arg(64)->Arg(1400)->Unit(benchmark::kMicrosecond);

}  // namespace
