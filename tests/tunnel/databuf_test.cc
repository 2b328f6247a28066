#include "doze/databuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

bool AllZero(const void* p, size_t n) {
  const unsigned char* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; i++)
    if (bytes[i] != 0) return false;
  return true;
}

bool SelfLinked(const doze_databuf_t* buf) {
  return buf->link.next == &buf->link && buf->link.prev == &buf->link;
}

// A loop's pool, emptied again after each test so that leak checking sees what it frees.
class Databuf : public testing::Test {
 protected:
  void SetUp() override { doze_databuf_pool_init(&pool_); }
  void TearDown() override { doze_databuf_pool_close(&pool_); }
  doze_databuf_pool_t pool_;
};

TEST_F(Databuf, NewBufferIsZeroedAndSelfLinked) {
  doze_databuf_t* buf = doze_databuf_new();
  ASSERT_NE(buf, nullptr);
  EXPECT_TRUE(AllZero(buf->data, sizeof(buf->data)));
  EXPECT_EQ(buf->len, 0u);
  EXPECT_EQ(buf->kind, DOZE_DATABUF_KIND_NEW);
  EXPECT_TRUE(SelfLinked(buf));
  doze_databuf_release(&pool_, buf);
}

TEST_F(Databuf, BufferFromThePoolIsZeroedAgain) {
  doze_databuf_t* buf = doze_databuf_acquire(&pool_);
  ASSERT_NE(buf, nullptr);
  std::memset(buf, 0xAB, sizeof(*buf));  // link included: release must not trust it
  buf->link.next = buf->link.prev = &buf->link;
  doze_databuf_release(&pool_, buf);
  EXPECT_EQ(pool_.count, 1);

  doze_databuf_t* again = doze_databuf_acquire(&pool_);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(pool_.count, 0);
  EXPECT_TRUE(AllZero(again->data, sizeof(again->data)));
  EXPECT_EQ(again->len, 0u);
  EXPECT_EQ(again->kind, 0);
  EXPECT_TRUE(SelfLinked(again));
  doze_databuf_release(&pool_, again);
}

// Release clears only the bytes a writer said it may have touched; the buffer comes back first.
TEST_F(Databuf, ReleaseClearsTheDirtyBytesAndTheBufferComesBackFirst) {
  doze_databuf_t* buf = doze_databuf_acquire(&pool_);
  ASSERT_NE(buf, nullptr);
  std::memset(buf->data, 0xCD, 300);
  buf->dirty = 300;
  buf->len = 300;
  doze_databuf_release(&pool_, buf);

  doze_databuf_t* again = doze_databuf_acquire(&pool_);
  EXPECT_EQ(again, buf);
  EXPECT_TRUE(AllZero(again->data, sizeof(again->data)));
  EXPECT_EQ(again->dirty, 0u);
  EXPECT_EQ(again->len, 0u);
  doze_databuf_release(&pool_, again);
}

TEST_F(Databuf, ReleaseBeyondCapacityFreesInsteadOfPooling) {
  // Leak checking at exit tells a freed surplus buffer from a lost one.
  std::vector<doze_databuf_t*> bufs;
  for (int i = 0; i <= DOZE_DATABUF_POOL_MAX; i++) bufs.push_back(doze_databuf_new());
  for (doze_databuf_t* buf : bufs) doze_databuf_release(&pool_, buf);
  EXPECT_EQ(pool_.count, DOZE_DATABUF_POOL_MAX);
}

TEST_F(Databuf, ReleasingBufferStillInAPendingListUnlinksIt) {
  doze_queue_t pending;
  doze_queue_init(&pending);
  doze_databuf_t* first = doze_databuf_acquire(&pool_);
  doze_databuf_t* second = doze_databuf_acquire(&pool_);
  doze_queue_insert_tail(&pending, &first->link);
  doze_queue_insert_tail(&pending, &second->link);

  doze_databuf_release(&pool_, first);
  ASSERT_FALSE(doze_queue_empty(&pending));
  EXPECT_EQ(doze_queue_head(&pending), &second->link);
  doze_queue_remove(&second->link);
  EXPECT_TRUE(doze_queue_empty(&pending));
  doze_databuf_release(&pool_, second);
}

TEST_F(Databuf, ReleaseOfNullIsIgnored) {
  doze_databuf_release(&pool_, nullptr);
  EXPECT_EQ(pool_.count, 0);
}

// Each loop's owner has a pool of its own: a buffer released into one is never handed out by
// another, and closing a pool frees what it holds and leaves it usable.
TEST_F(Databuf, PoolsOfTwoLoopsShareNoBuffer) {
  doze_databuf_pool_t other;
  doze_databuf_pool_init(&other);
  doze_databuf_t* mine = doze_databuf_acquire(&pool_);
  ASSERT_NE(mine, nullptr);
  doze_databuf_release(&pool_, mine);

  doze_databuf_t* theirs = doze_databuf_acquire(&other);
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(pool_.count, 1);
  doze_databuf_release(&other, theirs);
  EXPECT_EQ(other.count, 1);

  doze_databuf_pool_close(&other);
  EXPECT_EQ(other.count, 0);
  EXPECT_TRUE(doze_queue_empty(&other.buffers));
  doze_databuf_release(&other, doze_databuf_new());
  EXPECT_EQ(other.count, 1);
  doze_databuf_pool_close(&other);
}

}  // namespace
