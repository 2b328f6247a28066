// The endpoint tables and the buffer pool beneath them.
#include "driver/endpoints.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/buffer_pool.h"

namespace {

using nfapi::EndpointTable;
using nfapi::TcpEndpoint;

// Walks the creation-order list from Oldest along each endpoint's newer link, so the result shows
// whether Forget relinked that list around each removed endpoint.
std::vector<nfapi::ENDPOINT_ID> InCreationOrder(const EndpointTable<TcpEndpoint>& table) {
  std::vector<nfapi::ENDPOINT_ID> ids;
  for (TcpEndpoint* endpoint = table.Oldest(); endpoint; endpoint = endpoint->newer) {
    ids.push_back(endpoint->id);
  }
  return ids;
}

// Ids that share a bucket chain, forgotten from its middle, its head and its tail.
TEST(EndpointTableTest, CollidingIdsStayApartAndKeepCreationOrder) {
  auto table = EndpointTable<TcpEndpoint>::Create();
  ASSERT_NE(table, nullptr);
  // 5, 5 + step and 5 + 2 * step are the ids that share a chain. 5 + step is created before 5, so
  // their order in the chain and their creation order need not agree.
  const nfapi::ENDPOINT_ID step = EndpointTable<TcpEndpoint>::kBuckets;
  for (nfapi::ENDPOINT_ID id : std::vector<nfapi::ENDPOINT_ID>{5 + step, 7, 5, 5 + 2 * step}) {
    bool created = false;
    ASSERT_NE(table->FindOrCreate(id, &created), nullptr);
    EXPECT_TRUE(created);
  }
  bool created = true;
  // A second FindOrCreate for an existing id returns the same endpoint and clears created, and the
  // size stays at four.
  TcpEndpoint* again = table->FindOrCreate(5, &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(again, table->Find(5));
  EXPECT_EQ(table->size(), 4u);

  table->Forget(table->Find(5));
  EXPECT_EQ(table->Find(5), nullptr);
  ASSERT_NE(table->Find(5 + step), nullptr);
  ASSERT_NE(table->Find(5 + 2 * step), nullptr);
  table->Forget(table->Find(5 + 2 * step));
  table->Forget(table->Find(5 + step));
  EXPECT_EQ(table->Find(5 + step), nullptr);
  // After the three colliding ids are forgotten only 7 is left, so every removal must have
  // unlinked its endpoint from the creation-order list as well as from its chain.
  EXPECT_EQ(InCreationOrder(*table), std::vector<nfapi::ENDPOINT_ID>{7});
}

TEST(EndpointTableTest, ForgettingReleasesQueuedChunks) {
  // Empties the process-wide pool, so the cached count checked below holds only blocks that this
  // test released.
  nfapi::Pool().Clear();
  auto table = EndpointTable<TcpEndpoint>::Create();
  TcpEndpoint* endpoint = table->FindOrCreate(1);
  ASSERT_NE(endpoint, nullptr);
  // 3 * kTcpChunkMax bytes fill exactly three chunks; with the endpoint's own block that makes the
  // four cached blocks expected after Forget.
  std::vector<char> data(3 * nfapi::kTcpChunkMax, 'x');
  ASSERT_TRUE(
      nfapi::AppendTcpData(endpoint->send_inject, nfapi::kTcpSend, 1, data.data(), data.size()));
  EXPECT_EQ(endpoint->send_inject.bytes, data.size());
  table->Forget(endpoint);
  // The three chunks and the endpoint went back to the pool.
  EXPECT_EQ(nfapi::Pool().CachedBlocks(), 4u);
}

TEST(EndpointQueueTest, SmallDataFillsTheLastChunkAndAnEmptyPostGetsItsOwn) {
  nfapi::ElementQueue queue;
  ASSERT_TRUE(nfapi::AppendTcpData(queue, nfapi::kTcpReceive, 2, "abc", 3));
  ASSERT_TRUE(nfapi::AppendTcpData(queue, nfapi::kTcpReceive, 2, "de", 2));
  ASSERT_TRUE(nfapi::AppendTcpData(queue, nfapi::kTcpReceive, 2, nullptr, 0));
  ASSERT_TRUE(nfapi::AppendTcpData(queue, nfapi::kTcpReceive, 2, "f", 1));
  std::vector<uint32_t> lengths;
  for (nfapi::QueueElement* e = queue.head; e; e = e->next) lengths.push_back(e->header.length);
  // The lengths trace as 5, 0, 1: "abc" and "de" share one chunk (3 + 2), the empty post gets its
  // own element, and "f" comes in a third. queue.bytes counts 3 + 2 + 0 + 1 = 6.
  EXPECT_EQ(lengths, (std::vector<uint32_t>{5, 0, 1}));
  EXPECT_EQ(queue.bytes, 6u);
  queue.Clear();
}

TEST(BufferPoolTest, ReusesBlocksAndKeepsAtMostAHundredPerClass) {
  nfapi::BufferPool pool;
  void* first = pool.Allocate(1000, 4096);
  pool.Release(first);
  // 3000 rounds up to the same 4096-byte class.
  EXPECT_EQ(pool.Allocate(3000, 4096), first);
  pool.Release(first);

  std::vector<void*> blocks;
  for (int i = 0; i < 150; ++i) blocks.push_back(pool.Allocate(64));
  for (void* block : blocks) pool.Release(block);
  // 150 released 64-byte blocks leave only kMaxFreePerClass cached, and the extra 1 is the
  // 4096-byte block released above.
  EXPECT_EQ(pool.CachedBlocks(), 1u + nfapi::BufferPool::kMaxFreePerClass);
}

TEST(BufferPoolTest, SizesBeyondTheHundredthClassAreNotKept) {
  nfapi::BufferPool pool;
  // Each of the kMaxClasses + 20 sizes is a multiple of 16 and is released once; the final count
  // shows that only kMaxClasses of them stayed cached.
  for (size_t size = 1; size <= nfapi::BufferPool::kMaxClasses + 20; ++size) {
    void* block = pool.Allocate(size * 16);
    ASSERT_NE(block, nullptr);
    pool.Release(block);
  }
  EXPECT_EQ(pool.CachedBlocks(), nfapi::BufferPool::kMaxClasses);
}

}  // namespace
