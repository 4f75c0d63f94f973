#pragma once

namespace vexilo::image {

// At most as many images are decoded and encoded at once as the machine has cores: each
// holds hundreds of megabytes at its peak, and more at once would only share the same cores.
// Other compressions wait their turn while one holds a slot.
class DecodeSlot {
 public:
  DecodeSlot();
  ~DecodeSlot();
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;
};

// How many slots there are, and (for tests) how many were taken at once at most so far.
int DecodeSlotCount();
int DecodeSlotsPeak();

}  // namespace vexilo::image
