// What an accept costs the location server at its session cap, from 4,000 to 100,000 sessions
// held: the fair choice of the session to close (holders.h), against the scan over every session
// that chose the idlest of anyone before it. Each iteration is one newcomer from a flooding
// address: taken, the victim found, the victim given back. Compare each figure with the 4,000 row
// of its kind in the same run: the holders' should stay flat, the scan's grows with the sessions.
#include "server/holders.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// Held sessions come from 1,000 clients, and the flood from 64 addresses of its own.
constexpr int kClients = 1000;
constexpr int kFloodAddresses = 64;

sockaddr_in Client(uint32_t n) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x0a000000u + n);
  return address;
}

void BM_HoldersAcceptAtTheCap(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  server_holders_t holders;
  server_holders_init(&holders, nullptr);
  std::deque<server_held_t> items(static_cast<size_t>(sessions) + 1);
  std::vector<server_held_t*> free_items;
  for (int i = 0; i < sessions; i++) {
    const sockaddr_in address = Client(static_cast<uint32_t>(i % kClients));
    server_holders_take(&holders, &items[static_cast<size_t>(i)],
                        reinterpret_cast<const sockaddr*>(&address));
  }
  free_items.push_back(&items.back());
  uint32_t flood = 0;
  for (auto _ : state) {
    server_held_t* newcomer = free_items.back();
    free_items.pop_back();
    const sockaddr_in address = Client(100000 + flood++ % kFloodAddresses);
    server_holders_take(&holders, newcomer, reinterpret_cast<const sockaddr*>(&address));
    int why;
    server_held_t* victim = server_holders_victim(&holders, newcomer, sessions, sessions, &why);
    server_holders_give_back(&holders, victim);
    free_items.push_back(victim);
  }
  for (auto& item : items) server_holders_give_back(&holders, &item);
  server_holders_close(&holders);
  state.counters["sessions"] = sessions;
}

// The choice as it was: every session looked at, the one longest without a byte moved closed.
struct ScannedSession {
  uint64_t active_ms;
  uint64_t moved;
  uint64_t moved_seen;
};

void BM_ScanAcceptAtTheCap(benchmark::State& state) {
  const size_t sessions = static_cast<size_t>(state.range(0));
  std::vector<ScannedSession> held(sessions);
  for (size_t i = 0; i < sessions; i++) held[i] = {i, 0, 0};
  uint64_t now = sessions;
  for (auto _ : state) {
    size_t idlest = 0;
    for (size_t i = 0; i < held.size(); i++) {
      ScannedSession& session = held[i];
      if (session.moved != session.moved_seen) {
        session.moved_seen = session.moved;
        session.active_ms = now;
      }
      if (session.active_ms < held[idlest].active_ms) idlest = i;
    }
    held[idlest] = {now++, 0, 0};  // the newcomer takes its place
    benchmark::DoNotOptimize(idlest);
  }
  state.counters["sessions"] = static_cast<double>(sessions);
}

BENCHMARK(BM_HoldersAcceptAtTheCap)->Arg(4000)->Arg(16000)->Arg(50000)->Arg(100000);
BENCHMARK(BM_ScanAcceptAtTheCap)->Arg(4000)->Arg(16000)->Arg(50000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
