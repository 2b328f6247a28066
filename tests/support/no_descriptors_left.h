#ifndef TESTS_SUPPORT_NO_DESCRIPTORS_LEFT_H_
#define TESTS_SUPPORT_NO_DESCRIPTORS_LEFT_H_

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace testing_support {

// While it lives, the process can open no further descriptor: the limit is its highest one, and
// the free numbers below it are taken.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (int fd = 0; fd < 65536; fd++) {
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    rlimit now = saved_;
    now.rlim_cur = static_cast<rlim_t>(highest) + 1;
    setrlimit(RLIMIT_NOFILE, &now);
    for (int fd = dup(highest); fd >= 0; fd = dup(highest)) taken_.push_back(fd);
  }
  ~NoDescriptorsLeft() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_NO_DESCRIPTORS_LEFT_H_
