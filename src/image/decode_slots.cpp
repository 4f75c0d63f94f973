/*
 * Limits how many DecodeSlot objects exist at once in the process: the constructor blocks until a
 * slot is free, and the destructor returns it and wakes one waiter. One mutex guards the changing
 * counters.
 */
#include "image/decode_slots.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vexilo::image {
namespace {

struct Slots {
  std::mutex mutex;
  std::condition_variable freed;
  // hardware_concurrency may return 0; without the minimum of 1, every constructor would wait
  // forever.
  int count = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  int taken = 0;
  int peak = 0;
};

// Never destroyed: a worker cut off at exit may still hold a slot.
Slots& TheSlots() {
  static Slots* slots = new Slots;
  return *slots;
}

}  // namespace

DecodeSlot::DecodeSlot() {
  Slots& slots = TheSlots();
  std::unique_lock lock(slots.mutex);
  slots.freed.wait(lock, [&] { return slots.taken < slots.count; });
  ++slots.taken;
  slots.peak = std::max(slots.peak, slots.taken);
}

DecodeSlot::~DecodeSlot() {
  Slots& slots = TheSlots();
  std::lock_guard lock(slots.mutex);
  --slots.taken;
  slots.freed.notify_one();
}

// Needs no lock, since count never changes after construction.
int DecodeSlotCount() { return TheSlots().count; }

int DecodeSlotsPeak() {
  std::lock_guard lock(TheSlots().mutex);
  return TheSlots().peak;
}

}  // namespace vexilo::image
