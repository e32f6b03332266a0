#pragma once
// Shared-memory layout of a channel (the POSIX backend of channel.h). Only the kit itself, its
// tests and its test peers include this header.
//
// A segment is one POSIX shared-memory object: a 4 KiB header, then a byte ring of kRingBytes.
// Positions (write_pos, oldest_pos, read_pos) count bytes written since the channel was made and
// only grow; a position p lives at ring offset p % kRingBytes. Each message is a record: a
// RecordHead followed by the message bytes, padded to 8. Records may wrap around the ring's end.
//
// Locks:
// - header.lock guards every field except ready, seq and waiters. It is a futex word holding the
//   holder's process id (kLockWaiters set while others wait), not a pthread mutex: every access to
//   the mapping is made under a SIGBUS guard, because a peer can truncate the segment at any
//   moment, and a guard cannot leave a robust mutex in the middle of its bookkeeping. A holder that
//   died is found by its process id and its lock taken over.
// - flock on the segment's descriptor: every connection holds LOCK_SH for its life. Holding
//   LOCK_EX therefore proves that nobody else is connected, which lets a new receiver reinitialise
//   the segment and the last one out remove it.
// - Receiver slot i is owned through an open-file-description write lock on byte
//   kSegmentBytes + i, which the kernel drops when the owner dies: that is how senders tell live
//   receivers from dead ones.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/channel/channel.h"

namespace channel::detail {

inline constexpr uint64_t kMagic = 0x314E414843534B45ULL;  // "EKSCHAN1" little-endian
inline constexpr uint32_t kVersion = 2;
inline constexpr uint32_t kLockWaiters = 0x80000000u;  // in Header::lock: others wait for it
inline constexpr std::size_t kHeaderBytes = 4096;
inline constexpr std::size_t kSegmentBytes = kHeaderBytes + kRingBytes;
inline constexpr uint32_t kRecordMark = 0x5a17c3e1u;

static_assert((kRingBytes & (kRingBytes - 1)) == 0, "ring size must be a power of two");
static_assert(kMaxMessageBytes + 16 <= kRingBytes, "a message must fit in the ring");

enum SlotState : uint32_t { kSlotFree = 0, kSlotInUse = 1 };

struct Slot {
  uint32_t state;     // SlotState
  uint32_t pid;       // owner, for diagnostics only
  uint64_t read_pos;  // next record this receiver reads
};

struct Header {
  uint64_t magic;
  uint32_t version;
  uint32_t header_bytes;
  uint64_t ring_bytes;
  uint32_t max_message;
  uint32_t slot_count;
  std::atomic<uint32_t> ready;    // 1 once initialised
  std::atomic<uint32_t> seq;      // futex word: bumped by every send
  std::atomic<uint32_t> waiters;  // receivers sleeping on seq (a hint: stale counts cost a wake)
  std::atomic<uint32_t> lock;     // 0 free, else the holder's process id (| kLockWaiters)
  uint64_t write_pos;   // end of the newest record
  uint64_t oldest_pos;  // start of the oldest record still in the ring
  Slot slots[kMaxReceivers];
};
static_assert(sizeof(Header) <= kHeaderBytes);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

struct RecordHead {
  uint32_t size;   // message bytes
  uint32_t check;  // size ^ kRecordMark
};

inline constexpr uint64_t RecordBytes(uint64_t size) { return sizeof(RecordHead) + ((size + 7) & ~uint64_t{7}); }

// Name of the shared-memory object ("/kestrio.<tag>.<ns>.<name>"): ns is "G" for Global and
// "L<uid>" for Local. Name bytes outside [A-Za-z0-9._-] are percent-encoded; an encoded name too
// long for the file system is replaced by "~" and its SHA-256 in hex.
std::string SegmentName(std::string_view tag, Namespace ns, std::string_view name);
// The same with this system root's tag.
std::string SegmentName(Namespace ns, std::string_view name);
// Host path of a segment name ("/dev/shm/...").
std::string SegmentPath(const std::string& segment_name);

}  // namespace channel::detail
