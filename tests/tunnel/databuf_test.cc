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

TEST(Databuf, NewBufferIsZeroedAndSelfLinked) {
  doze_databuf_t* buf = doze_databuf_new();
  ASSERT_NE(buf, nullptr);
  EXPECT_TRUE(AllZero(buf->data, sizeof(buf->data)));
  EXPECT_EQ(buf->len, 0u);
  EXPECT_EQ(buf->kind, DOZE_DATABUF_KIND_NEW);
  EXPECT_TRUE(SelfLinked(buf));
  doze_databuf_release(buf);
}

TEST(Databuf, BufferFromThePoolIsZeroedAgain) {
  doze_databuf_t* buf = doze_databuf_acquire();
  ASSERT_NE(buf, nullptr);
  std::memset(buf, 0xAB, sizeof(*buf));  // link included: release must not trust it
  buf->link.next = buf->link.prev = &buf->link;
  const int pooled = doze_databuf_pool_count();
  doze_databuf_release(buf);
  EXPECT_EQ(doze_databuf_pool_count(), pooled + 1);

  doze_databuf_t* again = doze_databuf_acquire();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(doze_databuf_pool_count(), pooled);
  EXPECT_TRUE(AllZero(again->data, sizeof(again->data)));
  EXPECT_EQ(again->len, 0u);
  EXPECT_EQ(again->kind, 0);
  EXPECT_TRUE(SelfLinked(again));
  doze_databuf_release(again);
}

// Release clears only the bytes a writer said it may have touched; the buffer comes back first.
TEST(Databuf, ReleaseClearsTheDirtyBytesAndTheBufferComesBackFirst) {
  doze_databuf_t* buf = doze_databuf_acquire();
  ASSERT_NE(buf, nullptr);
  std::memset(buf->data, 0xCD, 300);
  buf->dirty = 300;
  buf->len = 300;
  doze_databuf_release(buf);

  doze_databuf_t* again = doze_databuf_acquire();
  EXPECT_EQ(again, buf);
  EXPECT_TRUE(AllZero(again->data, sizeof(again->data)));
  EXPECT_EQ(again->dirty, 0u);
  EXPECT_EQ(again->len, 0u);
  doze_databuf_release(again);
}

TEST(Databuf, ReleaseBeyondCapacityFreesInsteadOfPooling) {
  // Leak checking at exit tells a freed surplus buffer from a lost one.
  std::vector<doze_databuf_t*> bufs;
  for (int i = 0; i <= DOZE_DATABUF_POOL_MAX; i++) bufs.push_back(doze_databuf_new());
  for (doze_databuf_t* buf : bufs) doze_databuf_release(buf);
  EXPECT_EQ(doze_databuf_pool_count(), DOZE_DATABUF_POOL_MAX);
}

TEST(Databuf, ReleasingBufferStillInAPendingListUnlinksIt) {
  doze_queue_t pending;
  doze_queue_init(&pending);
  doze_databuf_t* first = doze_databuf_acquire();
  doze_databuf_t* second = doze_databuf_acquire();
  doze_queue_insert_tail(&pending, &first->link);
  doze_queue_insert_tail(&pending, &second->link);

  doze_databuf_release(first);
  ASSERT_FALSE(doze_queue_empty(&pending));
  EXPECT_EQ(doze_queue_head(&pending), &second->link);
  doze_queue_remove(&second->link);
  EXPECT_TRUE(doze_queue_empty(&pending));
  doze_databuf_release(second);
}

TEST(Databuf, ReleaseOfNullIsIgnored) {
  const int pooled = doze_databuf_pool_count();
  doze_databuf_release(nullptr);
  EXPECT_EQ(doze_databuf_pool_count(), pooled);
}

}  // namespace
