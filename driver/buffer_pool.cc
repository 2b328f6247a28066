#include "driver/buffer_pool.h"

#include <cstdlib>

#include "driver/auto_lock.h"

namespace nfapi {
namespace {

// The size travels in front of every block. Twelve bytes would do; sixteen keep the block
// aligned for the endpoints and jobs built in it.
struct alignas(16) BlockHeader {
  uint64_t size;
  uint32_t pooled;  // 1 when the size has a class
  uint32_t reserved;
};
static_assert(sizeof(BlockHeader) == 16);

BlockHeader* HeaderOf(void* block) {
  return static_cast<BlockHeader*>(block) - 1;
}

}  // namespace

BufferPool::~BufferPool() {
  Clear();
}

void* BufferPool::Allocate(size_t size, size_t alignment) {
  if (alignment > 1) size = (size + alignment - 1) / alignment * alignment;
  bool pooled = false;
  {
    AutoLock guard(lock_);
    auto found = classes_.find(size);
    if (found == classes_.end() && classes_.size() < kMaxClasses) {
      found = classes_.emplace(size, SizeClass{}).first;
      found->second.free.reserve(kMaxFreePerClass);
    }
    if (found != classes_.end()) {
      pooled = true;
      if (!found->second.free.empty()) {
        void* block = found->second.free.back();
        found->second.free.pop_back();
        return block;
      }
    }
  }
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (!header) return nullptr;
  header->size = size;
  header->pooled = pooled ? 1 : 0;
  return header + 1;
}

void BufferPool::Release(void* block) {
  if (!block) return;
  BlockHeader* header = HeaderOf(block);
  if (header->pooled) {
    AutoLock guard(lock_);
    auto found = classes_.find(header->size);
    if (found != classes_.end() && found->second.free.size() < kMaxFreePerClass) {
      found->second.free.push_back(block);
      return;
    }
  }
  std::free(header);
}

void BufferPool::Clear() {
  std::unordered_map<size_t, SizeClass> classes;
  {
    AutoLock guard(lock_);
    classes.swap(classes_);
  }
  for (auto& [size, size_class] : classes) {
    for (void* block : size_class.free) std::free(HeaderOf(block));
  }
}

size_t BufferPool::CachedBlocks() {
  AutoLock guard(lock_);
  size_t count = 0;
  for (const auto& [size, size_class] : classes_) count += size_class.free.size();
  return count;
}

BufferPool& Pool() {
  // Never destroyed: workers of a session still running at exit may release into it.
  static BufferPool* pool = new BufferPool;
  return *pool;
}

}  // namespace nfapi
