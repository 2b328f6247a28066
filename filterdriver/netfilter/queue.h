// The netfilter queue that the rules send new flows to: packets in, verdicts out.
#ifndef FILTERDRIVER_NETFILTER_QUEUE_H_
#define FILTERDRIVER_NETFILTER_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct mnl_socket;

namespace filterdriver::netfilter {

class Queue {
 public:
  struct Message {
    uint32_t packet_id;
    const uint8_t* data;  // the IP packet, valid during the handler only
    size_t len;
  };
  using Handler = std::function<void(const Message&)>;

  // Binds queue `number` of the caller's network namespace; nothing with `error` filled when
  // it cannot (not root, or another program holds the queue).
  [[nodiscard]] static std::unique_ptr<Queue> Open(uint16_t number, std::string* error);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Receives packets and hands each to `handler` on the calling thread until Stop.
  void Run(const Handler& handler);
  // Makes Run return; any thread.
  void Stop();
  // Hands the packets already waiting to `handler`, without blocking; after Run has returned.
  void RunPending(const Handler& handler);
  // Hands at most `most` batches of packets that wait now to `handler`, without blocking; one
  // caller at a time. How many batches came.
  size_t Receive(const Handler& handler, size_t most);
  // Readable when packets wait; for a caller's own poll.
  int fd() const;
  // Readable once Stop was called.
  int stop_fd() const { return wake_; }

  // Lets the packet go on, with `mark` as its new packet mark.
  void Accept(uint32_t packet_id, uint32_t mark) { Verdict(packet_id, true, mark); }
  void Drop(uint32_t packet_id) { Verdict(packet_id, false, 0); }

 private:
  Queue(mnl_socket* nl, uint16_t number, int wake);
  void Verdict(uint32_t packet_id, bool accept, uint32_t mark);

  mnl_socket* nl_;
  const uint16_t number_;
  const int wake_;  // eventfd that ends Run
  uint32_t port_id_;
  std::mutex send_mutex_;  // verdicts come from several threads
};

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_QUEUE_H_
