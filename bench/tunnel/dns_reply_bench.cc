// The reply walk over a typical answer: a CNAME chain, four A and two AAAA records, compressed.
#include "doze/dns.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Incremented by CountRecord for each record the walk reports; it is reset before the timed loop
// so that it counts only that loop's calls.
int reported = 0;

void CountRecord(void*, const char*, const char*, uint16_t, uint16_t, uint32_t, const sockaddr*) {
  reported++;
}

void Append(std::vector<uint8_t>& msg, std::initializer_list<uint8_t> bytes) {
  msg.insert(msg.end(), bytes);
}

void AppendRecord(std::vector<uint8_t>& msg, uint16_t owner, uint16_t type,
                  const std::vector<uint8_t>& rdata) {
  // The owner is a compression pointer, 0xC0 over the offset's high byte, so owner 12 gives C0 0C.
  // The record carries class 1 and TTL 0x00000E10 (3600 s). Its length takes one byte, so rdata
  // must stay under 256 bytes.
  Append(msg, {static_cast<uint8_t>(0xC0 | owner >> 8), static_cast<uint8_t>(owner),
               static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0x0E, 0x10,
               0, static_cast<uint8_t>(rdata.size())});
  msg.insert(msg.end(), rdata.begin(), rdata.end());
}

std::vector<uint8_t> TypicalReply() {
  std::vector<uint8_t> msg = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 7, 0, 0, 0, 0};
  // Question www.example.com A at offset 12.
  Append(msg,
         {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1});
  // The CNAME's rdata starts 12 bytes past its record's start (pointer, type, class, TTL, length),
  // so 33 + 12 = 45. That rdata, cdn followed by pointer 16, names cdn.example.com, which the
  // address records below own.
  const uint16_t cname_target = static_cast<uint16_t>(msg.size() + 12);
  AppendRecord(msg, 12, 5, {3, 'c', 'd', 'n', 0xC0, 16});
  for (uint8_t i = 1; i <= 4; i++) AppendRecord(msg, cname_target, 1, {198, 51, 100, i});
  for (uint8_t i = 1; i <= 2; i++)
    AppendRecord(msg, cname_target, 28,
                 {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, i});
  return msg;
}

void BM_ReplyWalk(benchmark::State& state) {
  const std::vector<uint8_t> reply = TypicalReply();
  reported = 0;
  for (auto _ : state)
    doze_dns_walk_reply(nullptr, reply.data(), reply.size(), CountRecord, nullptr);
  // Fails the run unless each walk reported exactly six records.
  if (reported != static_cast<int>(state.iterations()) * 6) state.SkipWithError("wrong answers");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_ReplyWalk);

}  // namespace

BENCHMARK_MAIN();
