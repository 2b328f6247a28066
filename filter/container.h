#ifndef FILTER_CONTAINER_H_
#define FILTER_CONTAINER_H_

#include <functional>
#include <memory>
#include <utility>

#include "filter/filter.h"
#include "util/address.h"

namespace filter {

// An installed filter. The wrapper's type is its meaning; it shares the filter with the preset
// that built it.
template <typename T>
class Container {
 public:
  explicit Container(std::shared_ptr<T> filter) : filter_(std::move(filter)) {}
  virtual ~Container() = default;

  // By reference: queries read the filter of every wrapper they pass while holding the store's
  // lock, and a copy would cost two atomic updates each.
  const std::shared_ptr<T>& GetFilter() const { return filter_; }

 private:
  const std::shared_ptr<T> filter_;
};

template <typename T>
class Ignore : public Container<T> {
 public:
  using Container<T>::Container;
};

template <typename T>
class Block : public Container<T> {
 public:
  using Container<T>::Container;
};

// Sends matching traffic through the tunnel to the target server. The target is set before the
// wrapper is published and never changes afterwards.
template <typename T>
class Redirect : public Container<T> {
 public:
  using Container<T>::Container;

  std::shared_ptr<const util::Address> GetTarget() const { return target_; }
  void SetTarget(std::shared_ptr<const util::Address> target) { target_ = std::move(target); }

 private:
  std::shared_ptr<const util::Address> target_;
};

template <typename T>
using RedirectFinisher = std::function<std::shared_ptr<Container<T>>(std::shared_ptr<Redirect<T>>)>;

// A finisher that aims the redirect at `target`, shared rather than copied.
template <typename T>
RedirectFinisher<T> AimAt(std::shared_ptr<const util::Address> target) {
  return [target = std::move(target)](std::shared_ptr<Redirect<T>> redirect) {
    redirect->SetTarget(target);
    return std::shared_ptr<Container<T>>(std::move(redirect));
  };
}

// Wraps a filter by its action; a redirect wrapper is handed to `finish`, which sets its target.
template <typename T>
std::shared_ptr<Container<T>> Wrap(std::shared_ptr<T> filter, const RedirectFinisher<T>& finish) {
  switch (filter->GetAction()) {
    case Filter::IGNORE:
      return std::make_shared<Ignore<T>>(std::move(filter));
    case Filter::BLOCK:
      return std::make_shared<Block<T>>(std::move(filter));
    case Filter::REDIRECT:
      return finish(std::make_shared<Redirect<T>>(std::move(filter)));
  }
  return nullptr;
}

}  // namespace filter

#endif  // FILTER_CONTAINER_H_
