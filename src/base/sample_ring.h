// A fixed-capacity, lock-free, single-producer single-consumer queue of float
// samples, split into its two ends so that each thread owns exactly one.
// Boost.Lockfree's spsc_queue does the work: release on publish, acquire on
// observe, storage allocated once at creation, never a lock or an allocation
// on push or pop.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include <boost/lockfree/spsc_queue.hpp>

namespace calvane {

namespace detail {
struct RingCore {
  explicit RingCore(std::size_t slots) : capacity(slots), queue(slots) {}
  const std::size_t capacity;
  boost::lockfree::spsc_queue<float> queue;  // holds exactly `capacity` samples
};
}  // namespace detail

class SampleProducer {
 public:
  SampleProducer() = default;
  explicit SampleProducer(std::shared_ptr<detail::RingCore> core) : core_(std::move(core)) {}

  bool push(float sample) noexcept { return core_->queue.push(sample); }
  // Pushes a prefix of `samples`; returns how many fitted.
  std::size_t push(std::span<const float> samples) noexcept {
    return core_->queue.push(samples.data(), samples.size());
  }
  // Samples stored and not yet popped, as seen from the producer.
  std::size_t fill() const noexcept { return core_->capacity - core_->queue.write_available(); }
  std::size_t capacity() const noexcept { return core_->capacity; }

 private:
  std::shared_ptr<detail::RingCore> core_;
};

class SampleConsumer {
 public:
  SampleConsumer() = default;
  explicit SampleConsumer(std::shared_ptr<detail::RingCore> core) : core_(std::move(core)) {}

  bool pop(float& sample) noexcept { return core_->queue.pop(sample); }
  // Drops everything stored; returns how many samples that was.
  std::size_t discard() noexcept {
    return core_->queue.consume_all([](float) {});
  }

 private:
  std::shared_ptr<detail::RingCore> core_;
};

struct SampleRing {
  SampleProducer producer;
  SampleConsumer consumer;
};

// Exactly `capacity` slots (not rounded).
inline SampleRing make_sample_ring(std::size_t capacity) {
  auto core = std::make_shared<detail::RingCore>(capacity);
  return {SampleProducer(core), SampleConsumer(core)};
}

}  // namespace calvane
