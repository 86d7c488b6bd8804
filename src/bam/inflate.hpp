// The inflated bytes of a BGZF file, read front to back: whole compressed blocks are read in
// batches and inflated either on the reading thread or, ahead of it, by helper threads that
// hand over one batch of blocks at a time, so a helper costs a wake-up per batch instead of
// per block. A block that cannot be read or inflated, or whose checksum differs, ends the data
// as damaged after every byte before it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "fd.hpp"

struct libdeflate_decompressor;

namespace voskel::bam {

// BGZF headers and BAM records store their integers little-endian.
inline uint32_t le16(const uint8_t *p) { return p[0] | uint32_t{p[1]} << 8; }
inline uint32_t le32(const uint8_t *p) {
  return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

namespace detail {
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor *d) const noexcept;
};
using DecompressorPtr = std::unique_ptr<libdeflate_decompressor, DecompressorDeleter>;

// A condition variable on pthreads: std::condition_variable::wait binds to a symbol that only
// GCC 12's libstdc++ has, which RHEL 9 (glibc 2.34, the oldest system the wheel is for) lacks.
class CondVar {
public:
  CondVar() { pthread_cond_init(&c_, nullptr); }
  ~CondVar() { pthread_cond_destroy(&c_); }
  CondVar(const CondVar &) = delete;
  CondVar &operator=(const CondVar &) = delete;
  void wait(std::unique_lock<std::mutex> &lk) {
    pthread_cond_wait(&c_, lk.mutex()->native_handle());
  }
  template <class Pred> void wait(std::unique_lock<std::mutex> &lk, Pred pred) {
    while (!pred())
      wait(lk);
  }
  void notify_all() { pthread_cond_broadcast(&c_); }

private:
  pthread_cond_t c_;
};
} // namespace detail

// Decompression helpers shared by every reader of one call, instead of one private helper per
// open reader: a driver sizes it once from its thread budget and worker count, so the threads
// of a call stay within what it was given. A reader claims its share of helpers when it opens
// and gives them back when it closes; a reader that finds none left inflates its blocks on the
// reading thread until helpers come free: given back by a reader that closed, or donated by a
// worker with no sample left, whose processor would otherwise idle while the last samples are
// read. Must outlive every reader opened with it.
class DecodePool {
public:
  // `threads` helpers in all, at most threads / readers_at_once (at least one) to one reader.
  explicit DecodePool(uint64_t threads, uint64_t readers_at_once = 1);
  DecodePool(const DecodePool &) = delete;
  DecodePool &operator=(const DecodePool &) = delete;
  // Helpers for one reader: its share (at most `most`), or fewer when other readers hold the
  // rest.
  unsigned claim(uint64_t most = UINT64_MAX) const;
  // The same for a reader already running, which asks at every batch: none at once, without
  // the lock, while none are free.
  unsigned claim_spare(uint64_t most = UINT64_MAX) const {
    return free_hint_.load(std::memory_order_relaxed) == 0 ? 0 : claim(most);
  }
  void release(unsigned n) const;
  // A worker that has no sample left adds its own thread to the helpers.
  void donate() const { release(1); }

private:
  uint64_t share_ = 0;
  mutable std::mutex m_;
  mutable uint64_t free_ = 0;
  mutable std::atomic<uint64_t> free_hint_{0}; // free_, for a look without the lock
};

// Helpers a reader holds from a pool, given back when it closes.
class DecodeLease {
public:
  DecodeLease() = default;
  DecodeLease(const DecodePool *pool, unsigned n) : pool_(pool), n_(n) {}
  DecodeLease(DecodeLease &&o) noexcept
      : pool_(std::exchange(o.pool_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  DecodeLease &operator=(DecodeLease &&o) noexcept {
    if (this != &o) {
      give_back();
      pool_ = std::exchange(o.pool_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~DecodeLease() { give_back(); }
  unsigned count() const { return n_; }
  // Holds `n` more helpers claimed from the same pool.
  void add(unsigned n) { n_ += n; }

private:
  void give_back() {
    if (pool_ != nullptr && n_ > 0)
      pool_->release(n_);
    pool_ = nullptr;
    n_ = 0;
  }
  const DecodePool *pool_ = nullptr;
  unsigned n_ = 0;
};

class BlockStream {
public:
  // Reads `file` from compressed offset `offset` on; `first` (the inflated rest of a block
  // already read before `offset`) comes first. With a pool, the stream claims its share of
  // helpers, inflating ahead of the reader; with none left, it inflates on the reading thread.
  // Helpers that come free in the pool later join it, as many as its ring keeps busy.
  // Whatever it holds goes back when it closes. Without a pool, one private helper. Throws
  // std::bad_alloc when its buffers do not fit.
  BlockStream(fd::File file, uint64_t offset, std::span<const uint8_t> first,
              const DecodePool *pool);
  ~BlockStream();
  BlockStream(const BlockStream &) = delete;
  BlockStream &operator=(const BlockStream &) = delete;

  // Copies up to n bytes: fewer only at the end of the data or before a damaged block, which
  // damaged() then tells apart.
  size_t read(void *dst, size_t n) {
    if (n <= static_cast<size_t>(end_ - pos_)) {
      std::memcpy(dst, pos_, n);
      pos_ += n;
      return n;
    }
    return read_across(static_cast<uint8_t *>(dst), n);
  }
  bool damaged() const { return state_ == State::Damaged; }
  // The bytes at hand without crossing into the next batch, and a step over some of them.
  std::span<const uint8_t> at_hand() const { return {pos_, static_cast<size_t>(end_ - pos_)}; }
  void skip(size_t n) { pos_ += n; }
  unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }

private:
  enum class State : uint8_t { More, End, Damaged };

  // Whole compressed blocks in file order, then their inflated bytes back to back; `after`
  // says what follows those bytes.
  struct Batch {
    std::vector<uint8_t> packed;  // with helpers: the read buffer the blocks were read into
    const uint8_t *src = nullptr; // the blocks: packed, or the file buffer when inflated inline
    std::vector<uint32_t> ends;   // end of each block from src
    std::vector<uint8_t> data;
    size_t size = 0;
    State after = State::More;
    bool ready = false;
  };

  // Sequential part: takes the next whole blocks for a batch, refilling the file buffer only
  // before the first, so the blocks stay in place until inflated. With helpers (`own`) the
  // batch takes the buffer with it, since reading moves on before the blocks are inflated.
  // Under the lock when threaded.
  void gather(Batch &b, bool own);
  // Parallel part: inflates a gathered batch.
  static void inflate(Batch &b, libdeflate_decompressor *d);
  // Makes `len` buffered file bytes available at in_lo_; false at the end of the file (or on a
  // read failure, which also sets read_failed_). With `exact` reads only the bytes missing: for a
  // batch that takes the buffer, whatever it leaves over is copied. Without it (the reading
  // thread gathering its own small batches) reads 128 KiB at a time until `len` bytes are there.
  bool buffered(size_t len, bool exact);
  size_t read_across(uint8_t *dst, size_t n);
  // Moves the reader to the next batch: gathers and inflates it, or takes a helper's, inflating
  // later batches itself while it waits.
  void next_batch();
  void helper_loop(libdeflate_decompressor *d);
  // Sizes the ring for `n` helpers and starts them (fewer when threads cannot be had); only
  // while no helper runs and the reader holds no batch. Throws std::bad_alloc, leaving the
  // stream as it was.
  void start_helpers(unsigned n);
  // start_helpers for `n` helpers claimed from the pool, holding those that started and giving
  // back the rest (all of them when it throws).
  void start_claimed(unsigned n);
  // Takes helpers come free in the pool, if any: a stream inflating inline starts its ring
  // with them, a running ring takes them up to what it keeps busy (ring_.size() - 2).
  void adopt_spare_helpers();
  // Starts `n` more helpers claimed from the pool on the running ring, holding those that
  // started and giving back the rest.
  void join_claimed(unsigned n);

  fd::File file_;
  uint64_t file_off_; // where the next read of the file starts
  // Compressed bytes read from the file, not yet gathered: in_[in_lo_, in_hi_).
  std::vector<uint8_t> in_;
  size_t in_lo_ = 0, in_hi_ = 0;
  bool file_end_ = false;
  bool read_failed_ = false;
  bool gathered_all_ = false; // the source reached its end or damage
  uint64_t gathered_blocks_ = 0, gathered_bytes_ = 0;

  std::vector<uint8_t> first_;
  std::vector<Batch> ring_;
  uint64_t next_fill_ = 0; // sequence of the next batch to gather
  uint64_t next_take_ = 0; // sequence of the batch the reader takes next
  Batch *current_ = nullptr;
  const uint8_t *pos_ = nullptr, *end_ = nullptr;
  State state_ = State::More; // what follows the current bytes

  const DecodePool *spare_ = nullptr; // the pool the helpers come from, if any
  DecodeLease lease_;                 // helpers held from it, given back after the joins
  bool may_adopt_ = true;             // false once no more helpers can be taken or put to work
  detail::DecompressorPtr own_;       // the reading thread's
  std::mutex m_;
  detail::CondVar gathered_cv_, freed_cv_;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

} // namespace voskel::bam
