// Every record, job, endpoint and queue element of the session comes from one pool of exact-size
// classes, so that the sizes that dominate (chunks, jobs, datagrams) are recycled instead of
// going back and forth to the allocator.
#ifndef DRIVER_BUFFER_POOL_H_
#define DRIVER_BUFFER_POOL_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sync.h"

namespace nfapi {

class BufferPool {
 public:
  static constexpr size_t kMaxClasses = 100;
  static constexpr size_t kMaxFreePerClass = 100;

  BufferPool() = default;
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A block of at least `size` bytes, 16-byte aligned; with an `alignment` the size is rounded
  // up to a multiple of it, so that neighbouring sizes share one class. Null when memory runs out.
  [[nodiscard]] void* Allocate(size_t size, size_t alignment = 0);
  // Keeps the block for reuse while its class holds fewer than kMaxFreePerClass, else frees it.
  void Release(void* block);
  // Frees every block kept for reuse and forgets the classes.
  void Clear();

  // Blocks kept for reuse, over all classes.
  size_t CachedBlocks();

  template <typename T, typename... Args>
  [[nodiscard]] T* New(Args&&... args) {
    void* block = Allocate(sizeof(T));
    return block ? new (block) T(std::forward<Args>(args)...) : nullptr;
  }
  template <typename T>
  void Delete(T* object) {
    if (!object) return;
    object->~T();
    Release(object);
  }

 private:
  struct SizeClass {
    std::vector<void*> free;
  };

  platform::CriticalSection lock_{4000};
  std::unordered_map<size_t, SizeClass> classes_;
};

// The process's pool.
BufferPool& Pool();

}  // namespace nfapi

#endif  // DRIVER_BUFFER_POOL_H_
