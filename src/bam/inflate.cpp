#include "bam/inflate.hpp"

#include <algorithm>
#include <new>
#include <system_error>

#include <libdeflate.h>

namespace voskel::bam {

namespace detail {
void DecompressorDeleter::operator()(libdeflate_decompressor *d) const noexcept {
  libdeflate_free_decompressor(d);
}
} // namespace detail

namespace {

constexpr size_t kHeaderLen = 18;      // gzip header with the BGZF extra field
constexpr size_t kMaxBlock = 0x10000;  // largest block, compressed or inflated
constexpr size_t kBatchBlocks = 16;    // blocks a helper hands over at once
constexpr size_t kReadChunk = 1 << 19; // compressed bytes read from the file at once
// The reading thread inflating its own blocks works in small steps: a batch it inflates is
// decoded at once, so a large one would only push its own first bytes, and everything else
// the decoding needs, out of the core's cache before they are read. On a core whose cache is
// shared with other work this costs more than the extra steps.
constexpr size_t kInlineBlocks = 2;
constexpr size_t kInlineRead = 1 << 17;

detail::DecompressorPtr new_decompressor() {
  detail::DecompressorPtr d(libdeflate_alloc_decompressor());
  if (!d)
    throw std::bad_alloc();
  return d;
}

} // namespace

DecodePool::DecodePool(uint64_t threads, uint64_t readers_at_once)
    : share_(std::max<uint64_t>(threads / std::max<uint64_t>(readers_at_once, 1), 1)),
      free_(threads), free_hint_(threads) {}

unsigned DecodePool::claim(uint64_t most) const {
  std::lock_guard lk(m_);
  const uint64_t n = std::min({share_, free_, most});
  free_ -= n;
  free_hint_.store(free_, std::memory_order_relaxed);
  return static_cast<unsigned>(n);
}

void DecodePool::release(unsigned n) const {
  std::lock_guard lk(m_);
  free_ += n;
  free_hint_.store(free_, std::memory_order_relaxed);
}

BlockStream::BlockStream(fd::File file, uint64_t offset, std::span<const uint8_t> first,
                         const DecodePool *pool)
    : file_(std::move(file)), file_off_(offset), first_(first.begin(), first.end()), spare_(pool),
      own_(new_decompressor()) {
  in_.resize(kReadChunk + kMaxBlock);
  pos_ = first_.data();
  end_ = pos_ + first_.size();
  if (pool == nullptr)
    start_helpers(1);
  else if (const unsigned n = pool->claim(); n > 0)
    start_claimed(n);
  if (ring_.empty()) {
    ring_.resize(1);
    ring_[0].data.resize(kInlineBlocks * kMaxBlock);
    ring_[0].ends.reserve(kInlineBlocks);
  }
}

void BlockStream::start_helpers(unsigned n) {
  // Helpers gather while the reader holds one batch and the others wait inflated.
  std::vector<Batch> ring(2 * size_t{n} + 2);
  for (Batch &b : ring) {
    b.packed.resize(in_.size()); // traded with in_, so the same size
    b.data.resize(kBatchBlocks * kMaxBlock);
    b.ends.reserve(kBatchBlocks);
  }
  // Every allocation comes before the first helper starts: a failure after it would leave a
  // helper running that no destructor stops.
  std::vector<detail::DecompressorPtr> decompressors;
  for (unsigned i = 0; i < n; ++i)
    decompressors.push_back(new_decompressor());
  threads_.reserve(n);
  ring_.swap(ring);
  current_ = nullptr;
  next_fill_ = next_take_ = 0;
  for (auto &d : decompressors) {
    try {
      threads_.emplace_back([this, d = std::move(d)] { helper_loop(d.get()); });
    } catch (const std::system_error &) {
      break; // fewer helpers, or none: the reader inflates itself
    }
  }
}

void BlockStream::start_claimed(unsigned n) {
  try {
    start_helpers(n);
  } catch (...) {
    spare_->release(n);
    throw;
  }
  const auto started = static_cast<unsigned>(threads_.size());
  if (started < n) {
    spare_->release(n - started);
    may_adopt_ = false; // no more threads to be had
  }
  lease_ = DecodeLease(spare_, started);
}

void BlockStream::adopt_spare_helpers() {
  if (threads_.empty()) {
    if (gathered_all_) {
      may_adopt_ = false;
      return;
    }
    const unsigned n = spare_->claim_spare();
    if (n == 0)
      return;
    try {
      start_claimed(n);
    } catch (const std::bad_alloc &) {
      // No room for the ring: this reader goes on inline and leaves the helpers to others.
      may_adopt_ = false;
    }
    return;
  }
  // A running ring keeps its size: the reader holds one batch and one more waits inflated, so
  // helpers beyond the rest of its slots would only wait.
  const size_t busy = ring_.size() - 2;
  if (threads_.size() >= busy) {
    may_adopt_ = false;
    return;
  }
  const unsigned n = spare_->claim_spare(busy - threads_.size());
  if (n == 0)
    return;
  bool done = false;
  {
    std::lock_guard lk(m_);
    done = gathered_all_;
  }
  if (done) { // every batch is gathered: a new helper would find no work
    spare_->release(n);
    may_adopt_ = false;
    return;
  }
  join_claimed(n);
}

void BlockStream::join_claimed(unsigned n) {
  unsigned started = 0;
  try {
    for (; started < n; ++started) {
      auto d = new_decompressor();
      threads_.emplace_back([this, d = std::move(d)] { helper_loop(d.get()); });
    }
  } catch (const std::bad_alloc &) {
    may_adopt_ = false; // fewer helpers: the ring goes on with those it has
  } catch (const std::system_error &) {
    may_adopt_ = false;
  }
  lease_.add(started);
  if (started < n)
    spare_->release(n - started);
}

BlockStream::~BlockStream() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  freed_cv_.notify_all();
  threads_.clear(); // joins
}

bool BlockStream::buffered(size_t len, bool exact) {
  while (in_hi_ - in_lo_ < len) {
    if (file_end_)
      return false;
    if (in_lo_ > 0) {
      std::memmove(in_.data(), in_.data() + in_lo_, in_hi_ - in_lo_);
      in_hi_ -= in_lo_;
      in_lo_ = 0;
    }
    const size_t room = in_.size() - in_hi_;
    const size_t ask =
        exact ? std::min(room, len - (in_hi_ - in_lo_)) : std::min(room, kInlineRead);
    const ssize_t r = fd::pread_some(file_, in_.data() + in_hi_, ask, file_off_);
    if (r <= 0) {
      read_failed_ = r < 0;
      file_end_ = true;
      return false;
    }
    in_hi_ += static_cast<size_t>(r);
    file_off_ += static_cast<uint64_t>(r);
  }
  return true;
}

void BlockStream::gather(Batch &b, bool own) {
  b.ends.clear();
  b.size = 0;
  b.after = State::More;
  const auto finish = [&](State st) {
    b.after = st;
    gathered_all_ = true;
  };
  if (own && !file_end_) {
    // About one batch of blocks, judged by the blocks so far, so that little is left over.
    const size_t per_block = gathered_blocks_ == 0 ? kMaxBlock : gathered_bytes_ / gathered_blocks_;
    const size_t goal = std::min(in_.size() - in_lo_, kBatchBlocks * per_block + per_block / 2);
    (void)buffered(std::max(goal, kHeaderLen), true);
  }
  size_t taken = 0; // bytes of whole blocks taken from in_lo_ on
  const size_t most = own ? kBatchBlocks : kInlineBlocks;
  while (b.ends.size() < most) {
    const bool first = b.ends.empty();
    if (first && !buffered(kHeaderLen, own)) {
      // Nothing left is the end of the data; a partial header or a failed read is damage.
      finish(read_failed_ || in_hi_ > in_lo_ ? State::Damaged : State::End);
      return;
    }
    if (!first && in_hi_ - in_lo_ - taken < kHeaderLen)
      break;
    const uint8_t *h = in_.data() + in_lo_ + taken;
    // A gzip member without the BGZF size field cannot be split into blocks: damage too.
    const bool bgzf = h[0] == 31 && h[1] == 139 && h[2] == 8 && (h[3] & 4) != 0 &&
                      le16(h + 10) == 6 && h[12] == 'B' && h[13] == 'C' && le16(h + 14) == 2;
    const size_t bsize = le16(h + 16) + 1;
    if (!first && (!bgzf || bsize < kHeaderLen || in_hi_ - in_lo_ - taken < bsize))
      break; // the next batch starts with this block, refilled or found damaged
    if (first && (!bgzf || bsize < kHeaderLen || !buffered(bsize, own))) {
      finish(State::Damaged);
      return;
    }
    taken += bsize;
    b.ends.push_back(static_cast<uint32_t>(taken));
  }
  b.src = in_.data() + in_lo_;
  gathered_blocks_ += b.ends.size();
  gathered_bytes_ += taken;
  if (own) {
    // The batch keeps the read buffer itself, its blocks in place; the bytes after them move
    // to the batch's former buffer, which becomes the read buffer.
    const size_t rest = in_hi_ - in_lo_ - taken;
    std::memcpy(b.packed.data(), b.src + taken, rest);
    b.packed.swap(in_);
    in_lo_ = 0;
    in_hi_ = rest;
    return;
  }
  in_lo_ += taken;
}

void BlockStream::inflate(Batch &b, libdeflate_decompressor *d) {
  size_t start = 0;
  for (const uint32_t end : b.ends) {
    const uint8_t *block = b.src + start;
    const size_t bsize = end - start;
    const uint32_t crc = le32(block + bsize - 8);
    uint8_t *out = b.data.data() + b.size;
    size_t len = 0;
    if (libdeflate_deflate_decompress(d, block + kHeaderLen, bsize - kHeaderLen, out, kMaxBlock,
                                      &len) != LIBDEFLATE_SUCCESS ||
        libdeflate_crc32(0, out, len) != crc) {
      b.after = State::Damaged;
      return;
    }
    b.size += len;
    start = end;
  }
}

void BlockStream::helper_loop(libdeflate_decompressor *d) {
  for (;;) {
    Batch *b = nullptr;
    {
      std::unique_lock lk(m_);
      freed_cv_.wait(
          lk, [&] { return stop_ || gathered_all_ || next_fill_ - next_take_ < ring_.size(); });
      if (stop_ || gathered_all_)
        return;
      b = &ring_[next_fill_ % ring_.size()];
      ++next_fill_;
      gather(*b, true); // in file order: the lock is held
    }
    inflate(*b, d);
    {
      std::lock_guard lk(m_);
      b->ready = true;
    }
    gathered_cv_.notify_all();
  }
}

void BlockStream::next_batch() {
  // Helpers that came free are taken at batch boundaries: an inline reader, which holds no
  // batch here, starts its ring with them; a running ring adds them to its own.
  if (spare_ != nullptr && may_adopt_)
    adopt_spare_helpers();
  Batch *b = nullptr;
  if (threads_.empty()) {
    b = &ring_[0];
    gather(*b, false);
    inflate(*b, own_.get());
  } else {
    std::unique_lock lk(m_);
    if (current_ != nullptr) {
      current_->ready = false;
      ++next_take_;
      freed_cv_.notify_all();
    }
    b = &ring_[next_take_ % ring_.size()];
    // While its batch is still being inflated, the reader inflates a later one itself, as
    // long as the ring has room, instead of going to sleep.
    while (!b->ready) {
      if (gathered_all_ || next_fill_ - next_take_ >= ring_.size()) {
        gathered_cv_.wait(lk);
        continue;
      }
      Batch &mine = ring_[next_fill_ % ring_.size()];
      ++next_fill_;
      gather(mine, true);
      lk.unlock();
      inflate(mine, own_.get());
      lk.lock();
      mine.ready = true;
    }
  }
  current_ = b;
  pos_ = b->data.data();
  end_ = pos_ + b->size;
  state_ = b->after;
}

size_t BlockStream::read_across(uint8_t *dst, size_t n) {
  size_t got = 0;
  for (;;) {
    const size_t take = std::min(static_cast<size_t>(end_ - pos_), n - got);
    if (take > 0)
      std::memcpy(dst + got, pos_, take);
    pos_ += take;
    got += take;
    if (got == n || state_ != State::More)
      return got;
    next_batch();
  }
}

} // namespace voskel::bam
