// What the io_uring loop's files share (net/uring_loop.h): what a
// completion is for, the flags of a socket's ring state and how its buffer
// numbers are read. Only the ring's own files include this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace net::ring_codes {

inline constexpr unsigned short kBufferGroup = 0;
// Send buffers and spill buffers kept for reuse when given back; more are freed.
inline constexpr std::size_t kKeptBuffers = 256;

// What a completion is for: the low byte of its user data; the slot is above.
enum Op : std::uint8_t { kReceive = 1, kSend, kPollOut, kWakeup, kIgnore };

// RingState::flags
enum : std::uint8_t {
  kReceiveArmed = 1,
  kPollArmed = 2,
  kEof = 4,             // the end of stream came
  kDirty = 8,           // in dirty_: submissions to prepare before the next enter
  kShutPending = 16,    // shut the sending side once the queue has left
  kWantPoll = 32,       // a writer waits for room, nothing queued: poll for it
  kStopReceiving = 64,  // cancel the receive: the socket holds enough unread
  kSendInFlight = 128,
};

// RingState::received: a provided buffer (this bit and its id) or a spill buffer.
inline constexpr std::uint32_t kProvided = 0x80000000;
// RingState::queued: a region of an arena (this bit, the arena's, the
// region's index), or a send buffer of the socket's own.
inline constexpr std::uint32_t kInArena = 0x80000000;
inline constexpr unsigned kArenaShift = 30;
inline constexpr std::uint32_t kRegionMask = (1u << kArenaShift) - 1;

inline std::uint64_t user_data(std::uint32_t slot, Op op) {
  return (static_cast<std::uint64_t>(slot) << 8) | op;
}

}  // namespace net::ring_codes
