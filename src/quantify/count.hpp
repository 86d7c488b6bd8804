// Fragment counting of one sample: which loci and transcripts of the annotation a fragment is
// compatible with, and how it is counted (once per locus, split equally among the locus's
// compatible transcripts).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents.hpp"
#include "error.hpp"
#include "fragment.hpp"
#include "geometry.hpp"
#include "gtf.hpp"
#include "interval.hpp"

namespace voskel::quantify {

// A (locus, transcript) pair a record is compatible with.
struct Hit {
  uint32_t locus = 0;
  uint32_t tx = 0;
  friend bool operator==(const Hit &, const Hit &) = default;
  friend auto operator<=>(const Hit &, const Hit &) = default;
};

// Payload of one exon interval: the transcripts with an exon at exactly these bounds on this
// strand, as a range of their chromosome's hit list. Alternative transcripts of a gene share
// most exons, so a query meets each shared exon once instead of once per transcript.
struct ExonHits {
  uint32_t first = 0;
  uint32_t count = 0;
  char32_t strand = U'.';
};

struct ChromExons {
  interval::IvIndex<ExonHits> index;
  std::vector<Hit> hits;
  std::vector<uint32_t> marks; // each hit's transcript in genomic order (FragmentHits' stamps)
};

using ExonIndex = std::map<std::string, ChromExons, std::less<>>;
// Introns of each locus (indexed by locus id), sorted and unique.
using IntronMap = std::vector<std::vector<geometry::Span>>;

// One reference id of a BAM header: its chromosome's exons (null where the annotation has
// none) and the cursors of its sorted record queries, one per stream of reads: the records in
// file order, and the earlier mates they complete, which lag behind them.
struct RefSlot {
  const ChromExons *exons = nullptr;
  interval::Cursor cursor;
  interval::Cursor mate_cursor;
};
using RefMap = std::vector<RefSlot>;

// The annotation as the counting sees it: ids interned in byte order of their texts.
struct QuantIndex {
  std::vector<std::string_view> tx_ids;    // by transcript id
  std::vector<uint32_t> tx_locus;          // locus of each transcript
  std::vector<std::string_view> locus_ids; // by locus id, ascending bytes
  ExonIndex exons;
  IntronMap introns;
};

// Builds the index over a parsed GTF; the views point into `gtf`.
QuantIndex build_quant_index(const gtf::ParsedGtf &gtf);

// The distinct hits of one fragment, in the order first met. A transcript already met in the
// fragment is recognised by its stamp, not by a search of the list: the reads of a fragment
// meet the same exons of the same transcripts over and over. Stamps are kept by a transcript's
// rank in genomic order (its mark), so the reads of one region touch neighbouring stamps.
class FragmentHits {
public:
  explicit FragmentHits(size_t n_transcripts) : stamp_(n_transcripts, 0), hits_(16) {}
  // Empties the list for the next fragment.
  void start() {
    n_ = 0;
    if (++now_ == 0) { // wrapped: no stamp may look current
      std::fill(stamp_.begin(), stamp_.end(), 0);
      now_ = 1;
    }
  }
  // The `count` hits of one exon interval and their marks. Whether a transcript was met
  // before decides only whether the list grows, not which way the code goes: that answer is
  // as often yes as no.
  void add(const Hit *hits, const uint32_t *marks, uint32_t count) {
    if (n_ + count > hits_.size())
      hits_.resize(std::max(2 * hits_.size(), n_ + count));
    Hit *out = hits_.data();
    uint32_t *stamp = stamp_.data();
    const uint32_t now = now_;
    size_t n = n_;
    for (uint32_t k = 0; k < count; ++k) {
      out[n] = hits[k];
      n += stamp[marks[k]] != now;
      stamp[marks[k]] = now;
    }
    n_ = n;
  }
  std::span<Hit> list() { return {hits_.data(), n_}; }

private:
  std::vector<uint32_t> stamp_; // by mark: the fragment that last met the transcript
  uint32_t now_ = 0;
  std::vector<Hit> hits_; // the first n_ are the list
  size_t n_ = 0;
};

// Which cursor of a reference a record's queries move.
enum class ReadStream : uint8_t { InFileOrder, EarlierMate };

// Adds the hits of one record to `out`: every exon that overlaps one of its aligned blocks,
// on an accepted strand.
void compatible_hits(const fragment::Read &read, RefMap &refs, bam::Strandedness strand,
                     ReadStream stream, FragmentHits &out);

struct SampleCounts {
  std::vector<double> locus; // by locus id
  std::vector<double> tx;    // by transcript id
  uint64_t dropped = 0;
};

// The introns of a fragment's reads: one read's, or both mates' side by side.
using FragmentIntrons = std::pair<std::span<const geometry::Span>, std::span<const geometry::Span>>;

// Applies the intron check to a fragment's distinct hits and, when exactly one locus is left,
// adds 1 to it and 1/k to each of its k transcripts.
void count_fragment(std::span<const Hit> hits, FragmentIntrons introns, const IntronMap &intron_map,
                    SampleCounts &counts);

// Counts one sample's fragments, its reader decoding through `pool` (the call's shared
// decompression threads). Errors: the open failure, or "BAM read: {reason}".
Result<SampleCounts> quantify_one_sample(const SampleIn &sample, const QuantCfg &cfg,
                                         const QuantIndex &index,
                                         const bam::DecodePool *pool = nullptr);

} // namespace voskel::quantify
