#include "bam/reader.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <optional>

#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/tbx.h> // hts_get_bgzfp
#include <openssl/evp.h>

#include "bam/header_lines.hpp"
#include "fd.hpp"
#include "textio.hpp"

namespace voskel::bam {

namespace detail {
void FileCloser::operator()(htsFile *fp) const noexcept { hts_close(fp); }
void HeaderDeleter::operator()(sam_hdr_t *h) const noexcept { sam_hdr_destroy(h); }
void IndexDeleter::operator()(hts_idx_t *idx) const noexcept { hts_idx_destroy(idx); }
void IteratorDeleter::operator()(hts_itr_t *itr) const noexcept { hts_itr_destroy(itr); }
} // namespace detail

Record::Record() : b_(bam_init1()) {
  if (b_ == nullptr)
    throw std::bad_alloc();
}
Record::~Record() {
  if (b_ != nullptr)
    bam_destroy1(b_);
}
Record::Record(Record &&o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
Record &Record::operator=(Record &&o) noexcept {
  if (this != &o) {
    if (b_ != nullptr)
      bam_destroy1(b_);
    b_ = std::exchange(o.b_, nullptr);
  }
  return *this;
}

namespace {

using detail::FilePtr;
using detail::HeaderPtr;
using detail::IndexPtr;
using detail::IteratorPtr;

std::string unreadable(const std::string &path) {
  return fmt::format("unable to open SAM/BAM/CRAM file at {}", path);
}

// Steps 1-2 of both opens plus the EOF-block check; the error is the bare reason.
Result<FilePtr> open_alignment_file(const std::string &path) {
  if (const auto st = fd::status(path); !st)
    return st.error() == error::kPathHasNul ? fail_msg(error::os_description(st.error()))
                                            : fail_fmt("file not found: {}", path);
  FilePtr fp(hts_open(path.c_str(), "r"));
  if (!fp)
    return fail_msg(unreadable(path));
  const htsFormat *format = hts_get_format(fp.get());
  const htsExactFormat kind = format->format;
  if (kind != htsExactFormat::sam && kind != htsExactFormat::bam && kind != htsExactFormat::cram)
    return fail_msg(unreadable(path));
  // A BGZF file without its EOF marker is cut short or still being written; reading it
  // would end silently early. Plain SAM text has no BGZF layer and is not checked.
  if (format->compression == bgzf) {
    if (BGZF *bg = hts_get_bgzfp(fp.get()); bg != nullptr && bgzf_check_EOF(bg) == 0)
      return fail_msg("missing BGZF EOF block; the file is truncated or still being written");
  }
  return fp;
}

// The records of a BAM whose blocks the core inflates itself: a BGZF-compressed BAM in a
// regular file, on a little-endian host (BAM's byte order, read without swapping).
bool core_inflates(htsFile *fp, const std::string &path) {
  if constexpr (std::endian::native != std::endian::little)
    return false;
  const htsFormat *format = hts_get_format(fp);
  if (format->format != htsExactFormat::bam || format->compression != bgzf)
    return false;
  const auto st = fd::status(path);
  return st && S_ISREG(st->st_mode);
}

// The meaning of a record read's result code, as htslib's readers and the core's decoder
// give it, when -1 is a clean end of data.
Result<bool> record_outcome(int r) {
  if (r >= 0)
    return true;
  if (r == -1)
    return false;
  if (r == -2)
    return fail_msg("truncated record in SAM/BAM/CRAM file");
  return fail_msg("invalid record in SAM/BAM/CRAM file");
}

// The meaning of a read result of sam_read1 / sam_itr_next.
Result<bool> read_outcome(htsFile *fp, int r) {
  if (r == -1) {
    // With a decompression thread, a block that fails to inflate or to read can surface as
    // a plain end of data; the stream's error code tells the two apart.
    const BGZF *bg = hts_get_bgzfp(fp);
    if (bg != nullptr && bg->errcode != 0)
      r = -2;
  }
  return record_outcome(r);
}

// Grows a record's data to hold `len` bytes, as htslib does: to the next power of two.
bool reserve_data(bam1_t *b, uint64_t len) {
  if (len <= b->m_data)
    return true;
  if (len > INT_MAX)
    return false;
  const uint64_t cap = std::bit_ceil(len);
  void *grown = std::realloc(b->data, cap);
  if (grown == nullptr)
    return false;
  b->data = static_cast<uint8_t *>(grown);
  b->m_data = static_cast<uint32_t>(cap);
  return true;
}

// A CIGAR too long for the record's own field travels in a CG:B,I tag behind a placeholder:
// the placed read soft-clipped whole.
bool cigar_placeholder(const bam1_t *b) {
  const bam1_core_t *c = &b->core;
  if (c->n_cigar == 0 || c->tid < 0 || c->pos < 0)
    return false;
  const uint32_t cigar0 = le32(b->data + c->l_qname);
  return bam_cigar_op(cigar0) == BAM_CSOFT_CLIP &&
         bam_cigar_oplen(cigar0) == static_cast<uint32_t>(c->l_qseq);
}

// Behind a placeholder: moves the tag's CIGAR back into place. -1 when the aux data is broken.
int cigar_from_tag(bam1_t *b) {
  bam1_core_t *c = &b->core;
  const uint32_t fake_bytes = c->n_cigar * 4;
  const int saved_errno = errno;
  const uint8_t *cg = bam_aux_get(b, "CG");
  if (cg == nullptr) {
    if (errno != ENOENT)
      return -1;
    errno = saved_errno;
    return 0;
  }
  if (cg[0] != 'B' || !(cg[1] == 'I' || cg[1] == 'i'))
    return 0;
  const uint32_t cg_len = le32(cg + 2);
  if (cg_len < c->n_cigar || cg_len >= (1U << 29))
    return 0;
  const uint32_t ori_len = static_cast<uint32_t>(b->l_data);
  const uint32_t cigar_st = c->l_qname;
  const uint32_t n_cigar4 = cg_len * 4;
  const uint32_t cg_st = static_cast<uint32_t>(cg - b->data) - 2;
  const uint32_t cg_en = cg_st + 8 + n_cigar4;
  if (!reserve_data(b, uint64_t{ori_len} + n_cigar4 - fake_bytes))
    return -1;
  uint8_t *d = b->data;
  c->n_cigar = cg_len;
  std::memmove(d + cigar_st + n_cigar4, d + cigar_st + fake_bytes,
               ori_len - (cigar_st + fake_bytes));
  std::memcpy(d + cigar_st, d + (n_cigar4 - fake_bytes) + cg_st + 8, n_cigar4);
  if (ori_len > cg_en)
    std::memmove(d + cg_st + n_cigar4 - fake_bytes, d + cg_en + n_cigar4 - fake_bytes,
                 ori_len - cg_en);
  b->l_data = static_cast<int>(ori_len - fake_bytes + n_cigar4 - (n_cigar4 + 8));
  return 1;
}

// The bytes of one record already at hand, read like the stream they were taken from.
struct HeldBytes {
  const uint8_t *p;
  // The byte `i` ahead, read where it lies: a byte of a copy just made would wait for the copy.
  uint8_t peek(size_t i) const { return p[i]; }
  size_t read(void *dst, size_t n) {
    std::memcpy(dst, p, n);
    p += n;
    return n;
  }
};

// A record's fields after its length word, checked as htslib checks them; `in` supplies the
// bytes (see decode_record for the results).
template <class In> int decode_body(In &in, bam1_t *b, int32_t block_len, int32_t n_targets);

// The next record of a BAM stream with htslib's checks and results: >= 0 a record, -1 the
// end of the data, -2 a length word cut short, -3 a short fixed part or a reference id outside
// the header, -4 any other invalid record.
int decode_record(BlockStream &in, bam1_t *b, int32_t n_targets) {
  b->l_data = 0;
  int32_t block_len = 0;
  // Most records lie whole in the inflated batch at hand: decoded in place, then stepped over.
  if (const auto hand = in.at_hand(); hand.size() >= 36) {
    block_len = static_cast<int32_t>(le32(hand.data()));
    if (block_len >= 32 && hand.size() - 4 >= static_cast<size_t>(block_len)) {
      HeldBytes held{hand.data() + 4};
      const size_t len = 4 + static_cast<size_t>(block_len);
      // Bytes a helper inflated come from another core's cache: asked for a few records
      // ahead, they have arrived when decoded. Bytes inflated here are in cache already.
      constexpr size_t kAhead = 4096;
      if (in.helpers() > 0 && hand.size() > kAhead + len)
        for (size_t o = 0; o < len; o += 64)
          __builtin_prefetch(hand.data() + kAhead + o);
      in.skip(len);
      return decode_body(held, b, block_len, n_targets);
    }
  }
  if (const size_t got = in.read(&block_len, 4); got != 4)
    return got == 0 && !in.damaged() ? -1 : -2;
  if (block_len < 32)
    return -4;
  return decode_body(in, b, block_len, n_targets);
}

template <class In> int decode_body(In &in, bam1_t *b, int32_t block_len, int32_t n_targets) {
  bam1_core_t *c = &b->core;
  uint8_t x[32];
  if (in.read(x, 32) != 32)
    return -3;
  c->tid = static_cast<int32_t>(le32(x));
  c->pos = static_cast<int32_t>(le32(x + 4));
  const uint32_t x2 = le32(x + 8), x3 = le32(x + 12);
  c->bin = static_cast<uint16_t>(x2 >> 16);
  c->qual = static_cast<uint8_t>(x2 >> 8 & 0xff);
  c->l_qname = static_cast<uint16_t>(x2 & 0xff);
  c->l_extranul = static_cast<uint8_t>(c->l_qname % 4 != 0 ? 4 - c->l_qname % 4 : 0);
  c->flag = static_cast<uint16_t>(x3 >> 16);
  c->n_cigar = x3 & 0xffff;
  c->l_qseq = static_cast<int32_t>(le32(x + 16));
  c->mtid = static_cast<int32_t>(le32(x + 20));
  c->mpos = static_cast<int32_t>(le32(x + 24));
  c->isize = static_cast<int32_t>(le32(x + 28));

  const uint32_t new_l_data = static_cast<uint32_t>(block_len) - 32 + c->l_extranul;
  if (new_l_data > INT_MAX || c->l_qseq < 0 || c->l_qname < 1)
    return -4;
  if ((uint64_t{c->n_cigar} << 2) + c->l_qname + c->l_extranul +
          ((static_cast<uint64_t>(c->l_qseq) + 1) >> 1) + static_cast<uint64_t>(c->l_qseq) >
      new_l_data)
    return -4;
  if (!reserve_data(b, new_l_data))
    return -4;
  b->l_data = static_cast<int>(new_l_data);
  bool name_ends = false;
  if constexpr (requires { in.peek(0); })
    name_ends = in.peek(c->l_qname - 1u) == '\0';
  if (in.read(b->data, c->l_qname) != c->l_qname)
    return -4;
  if constexpr (!requires { in.peek(0); })
    name_ends = b->data[c->l_qname - 1] == '\0';
  if (!name_ends) {
    // A name without its NUL gets one: from the padding, or from four more bytes.
    if (c->l_extranul > 0) {
      b->data[c->l_qname++] = '\0';
      --c->l_extranul;
    } else {
      if (b->l_data > INT_MAX - 4 || !reserve_data(b, uint64_t(b->l_data) + 4))
        return -4;
      b->l_data += 4;
      b->data[c->l_qname++] = '\0';
      c->l_extranul = 3;
    }
  }
  for (int i = 0; i < c->l_extranul; ++i)
    b->data[c->l_qname + i] = '\0';
  c->l_qname = static_cast<uint16_t>(c->l_qname + c->l_extranul);
  const auto rest = static_cast<size_t>(b->l_data - c->l_qname);
  if (b->l_data < c->l_qname || in.read(b->data + c->l_qname, rest) != rest)
    return -4;
  if (cigar_placeholder(b) && cigar_from_tag(b) < 0)
    return -4;
  if (c->n_cigar > 0) {
    // The bin from the reference span, and the CIGAR's query length against the sequence.
    hts_pos_t rlen = 0, qlen = 0;
    const uint8_t *cig = b->data + c->l_qname;
    for (uint32_t i = 0; i < c->n_cigar; ++i) {
      const uint32_t op = le32(cig + 4 * size_t{i});
      const int type = bam_cigar_type(bam_cigar_op(op));
      if (type & 1)
        qlen += bam_cigar_oplen(op);
      if (type & 2)
        rlen += bam_cigar_oplen(op);
    }
    if ((c->flag & BAM_FUNMAP) || rlen == 0)
      rlen = 1;
    c->bin = static_cast<uint16_t>(hts_reg2bin(c->pos, c->pos + rlen, 14, 5));
    if (c->l_qseq > 0 && !(c->flag & BAM_FUNMAP) && qlen != c->l_qseq)
      return -4;
  }
  if (c->tid >= n_targets || c->tid < -1 || c->mtid >= n_targets || c->mtid < -1)
    return -3;
  return 4 + block_len;
}

} // namespace

Result<SequentialReader> SequentialReader::open(const std::string &path, const DecodePool *pool) {
  auto wrap = [&](const CoreError &reason) {
    return fail_fmt("cannot open BAM {}: {}", path, reason.text());
  };
  auto fp = open_alignment_file(path);
  if (!fp)
    return wrap(fp.error());
  HeaderPtr hdr(sam_hdr_read(fp->get()));
  if (!hdr)
    return wrap(CoreError::message(unreadable(path)));
  // Builds the header's line index up front; the answer itself is not needed.
  (void)sam_hdr_line_name(hdr.get(), "SQ", 0);
  SequentialReader reader(path, std::move(*fp), std::move(hdr));
  htsFile *f = reader.fp_.get();
  if (!core_inflates(f, path)) {
    if (pool == nullptr)
      (void)hts_set_threads(f, 1); // one private helper; a pool's are the core's own
    return reader;
  }
  auto file = fd::open_for_reading(path);
  if (!file)
    return wrap(CoreError::os(file.error()));
  // htslib has read the header: the blocks go on from its file position, after the rest of
  // the block the header ended in.
  const BGZF *bg = hts_get_bgzfp(f);
  std::span<const uint8_t> rest;
  if (bg->block_length > bg->block_offset)
    rest = {static_cast<const uint8_t *>(bg->uncompressed_block) + bg->block_offset,
            static_cast<size_t>(bg->block_length - bg->block_offset)};
  const int64_t offset = htell(bg->fp);
  reader.n_targets_ = sam_hdr_nref(reader.hdr_.get());
  reader.blocks_ =
      std::make_unique<BlockStream>(std::move(*file), static_cast<uint64_t>(offset), rest, pool);
  return reader;
}

unsigned SequentialReader::helpers() const { return blocks_ ? blocks_->helpers() : 0; }

Result<bool> SequentialReader::next(Record &rec) {
  if (blocks_)
    return record_outcome(decode_record(*blocks_, rec.get(), n_targets_));
  return read_outcome(fp_.get(), sam_read1(fp_.get(), hdr_.get(), rec.get()));
}

Result<IndexedReader> IndexedReader::open(const std::string &path, const DecodePool *pool) {
  auto wrap = [&](const CoreError &reason) {
    return fail_fmt("cannot open indexed BAM {0} (need {0}.bai / {0}.csi / sibling .bai): {1}",
                    path, reason.text());
  };
  auto fp = open_alignment_file(path);
  if (!fp)
    return wrap(fp.error());
  HeaderPtr hdr(sam_hdr_read(fp->get()));
  if (!hdr)
    return wrap(CoreError::message(unreadable(path)));
  IndexPtr idx(sam_index_load(fp->get(), path.c_str()));
  if (!idx)
    return wrap(CoreError::message(
        fmt::format("unable to open SAM/BAM/CRAM index for {}; please create an index", path)));
  (void)pool; // region queries decode on the calling thread (see the class)
  return IndexedReader(std::move(*fp), std::move(hdr), std::move(idx));
}

int tid(const sam_hdr_t *header, std::string_view name) {
  // Header names end at their NUL: a name holding one is none of them, not its prefix.
  if (name.find('\0') != std::string_view::npos)
    return -1;
  const std::string key(name); // htslib wants a terminated string
  // htslib's lookup takes a mutable header but only reads it.
  const int id = sam_hdr_name2tid(const_cast<sam_hdr_t *>(header), key.c_str());
  return id < 0 ? -1 : id;
}

int IndexedReader::tid(std::string_view name) const { return bam::tid(hdr_.get(), name); }

Status IndexedReader::query(int tid, uint64_t start, uint64_t end) {
  itr_.reset();
  // The one conversion from 1-based inclusive to htslib's 0-based half-open form: the
  // first base moves down by one, the inclusive end is already the exclusive bound.
  constexpr uint64_t kMaxPos = std::numeric_limits<hts_pos_t>::max();
  const auto beg0 = static_cast<hts_pos_t>(std::min(start == 0 ? 0 : start - 1, kMaxPos));
  const auto end0 = static_cast<hts_pos_t>(std::min(end, kMaxPos));
  itr_.reset(sam_itr_queryi(idx_.get(), tid, beg0, end0));
  if (!itr_)
    return fail_msg("failed to fetch region");
  return {};
}

Result<bool> IndexedReader::next(Record &rec) {
  if (!itr_)
    return fail_msg("failed to fetch region");
  return read_outcome(fp_.get(), sam_itr_next(fp_.get(), itr_.get(), rec.get()));
}

std::string header_text(const sam_hdr_t *header) {
  // sam_hdr_str may rebuild its cached text, hence the non-const handle; the reader that
  // owns the header belongs to the calling thread.
  auto *h = const_cast<sam_hdr_t *>(header);
  const char *text = sam_hdr_str(h);
  if (text == nullptr)
    return {};
  return textio::utf8_lossy(std::string_view(text, sam_hdr_length(h)));
}

std::string header_text(const IndexedReader &reader) { return header_text(reader.header()); }
std::string header_text(const SequentialReader &reader) { return header_text(reader.header()); }

namespace {

void parse_sq_line(std::string_view line, SqDict &out) {
  std::optional<std::string_view> name;
  std::optional<uint64_t> length;
  for_each_header_field(line, [&](std::string_view field) {
    if (field.starts_with("SN:"))
      name = field.substr(3);
    else if (field.starts_with("LN:"))
      length = textio::parse_u64(field.substr(3)); // a later invalid tag still overrides
  });
  if (name && length)
    out.emplace_back(std::string(*name), *length);
}

} // namespace

SqDict parse_sq(std::string_view text) {
  SqDict out;
  for_each_header_line(text, [&](std::string_view line) {
    if (line.starts_with("@SQ"))
      parse_sq_line(line, out);
  });
  return out;
}

std::string sq_sha256(const SqDict &dict) {
  std::vector<const std::pair<std::string, uint64_t> *> sorted;
  sorted.reserve(dict.size());
  for (const auto &e : dict)
    sorted.push_back(&e);
  // std::string compares like memcmp: byte order, a prefix first.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto *a, const auto *b) { return a->first < b->first; });

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc(); // only a failed allocation stops SHA-256 from starting
  std::string entry;
  for (const auto *e : sorted) {
    entry.assign(e->first);
    entry += '\t';
    fmt::format_to(std::back_inserter(entry), "{}", e->second);
    entry += '\n';
    EVP_DigestUpdate(ctx.get(), entry.data(), entry.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::vector<std::string> tid_names(const sam_hdr_t *header) {
  std::vector<std::string> names;
  const int n = sam_hdr_nref(header);
  names.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  for (int i = 0; i < n; ++i) {
    const char *name = sam_hdr_tid2name(header, i);
    names.push_back(textio::utf8_lossy(name == nullptr ? std::string_view() : name));
  }
  return names;
}

} // namespace voskel::bam
