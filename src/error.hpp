// The last-error slot: one process-wide message buffer and its only writer.
#pragma once

namespace tamsel::internal {

// Capacity of the slot; messages are cut after the 511th byte.
inline constexpr int kErrorCapacity = 512;

// Formats a message into the slot, replacing what was there. Allocates
// nothing, so a failed allocation can always be reported. Returns the slot.
const char *set_err(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Empties the slot (only its first byte changes).
void clear_err() noexcept;

// The slot's text; never null, always the same pointer.
const char *err_text() noexcept;

} // namespace tamsel::internal
