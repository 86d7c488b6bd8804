// The inflated bytes of a BGZF file, read front to back: whole compressed blocks are read in
// batches and inflated either on the reading thread or, ahead of it, by helper threads that
// hand over one batch of blocks at a time, so a helper costs a wake-up per batch instead of
// per block. A block that cannot be read or inflated, or whose checksum differs, ends the data
// as damaged after every byte before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <span>
#include <thread>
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

class BlockStream {
public:
  // Reads `file` from compressed offset `offset` on; `first` (the inflated rest of a block
  // already read before `offset`) comes first. `helpers` threads inflate ahead of the reader;
  // 0 inflates on the reading thread. Throws std::bad_alloc when its buffers do not fit.
  BlockStream(fd::File file, uint64_t offset, std::span<const uint8_t> first, unsigned helpers);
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
  // read failure, which also sets read_failed_). Fills the buffer, or with `exact` reads only
  // the bytes missing: for a batch that takes the buffer, whatever it leaves over is copied.
  bool buffered(size_t len, bool exact);
  size_t read_across(uint8_t *dst, size_t n);
  // Moves the reader to the next batch: gathers and inflates it, or takes a helper's, inflating
  // later batches itself while it waits.
  void next_batch();
  void helper_loop(libdeflate_decompressor *d);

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

  detail::DecompressorPtr own_; // the reading thread's
  std::mutex m_;
  detail::CondVar gathered_cv_, freed_cv_;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

} // namespace voskel::bam
