#include "quantify/count.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

namespace voskel::quantify {

using geometry::Span;

QuantIndex build_quant_index(const gtf::ParsedGtf &gtf) {
  QuantIndex ix;
  const auto &txs = gtf.transcripts;

  // Locus ids in byte order of their texts, so rows come out sorted by id. Each distinct id is
  // found once by hashing, and only the distinct ids are sorted.
  std::unordered_map<std::string_view, uint32_t> first_seen; // gene id -> order of first sight
  first_seen.reserve(txs.size());
  std::vector<uint32_t> seen_as(txs.size());
  for (size_t i = 0; i < txs.size(); ++i)
    seen_as[i] = first_seen.try_emplace(txs[i].gene_id, static_cast<uint32_t>(first_seen.size()))
                     .first->second;
  std::vector<std::string_view> loci(first_seen.size());
  for (const auto &[id, seen] : first_seen)
    loci[seen] = id;
  std::vector<uint32_t> rank_of(loci.size()); // order of first sight -> locus id
  {
    std::vector<uint32_t> by_id(loci.size());
    for (uint32_t k = 0; k < by_id.size(); ++k)
      by_id[k] = k;
    std::sort(by_id.begin(), by_id.end(),
              [&](uint32_t a, uint32_t b) { return loci[a] < loci[b]; });
    ix.locus_ids.reserve(loci.size());
    for (uint32_t r = 0; r < by_id.size(); ++r) {
      rank_of[by_id[r]] = r;
      ix.locus_ids.push_back(loci[by_id[r]]);
    }
  }

  ix.tx_ids.reserve(txs.size());
  ix.tx_locus.reserve(txs.size());
  for (size_t i = 0; i < txs.size(); ++i) {
    ix.tx_ids.push_back(txs[i].transcript_id);
    ix.tx_locus.push_back(rank_of[seen_as[i]]);
  }

  struct Exon {
    uint64_t start, end;
    char32_t strand;
    Hit hit;
  };
  std::map<std::string_view, std::vector<Exon>> by_chrom;
  ix.introns.assign(ix.locus_ids.size(), {});
  for (size_t i = 0; i < txs.size(); ++i) {
    const auto &t = txs[i];
    const Hit hit{ix.tx_locus[i], static_cast<uint32_t>(i)};
    auto &exons = by_chrom[t.chrom];
    for (const auto &e : t.exons)
      exons.push_back({e.start, e.end, t.strand, hit});
    auto introns = geometry::transcript_introns(t);
    auto &set = ix.introns[ix.tx_locus[i]];
    set.insert(set.end(), introns.begin(), introns.end());
  }
  for (auto &set : ix.introns) {
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
  }
  // Marks: transcripts ranked by chromosome, then first exon start. Chromosomes compare by
  // their rank in byte order (the order of by_chrom's keys), not by their texts.
  std::vector<uint32_t> mark(txs.size());
  {
    std::map<std::string_view, uint32_t> chrom_rank;
    for (const auto &entry : by_chrom)
      chrom_rank.emplace(entry.first, static_cast<uint32_t>(chrom_rank.size()));
    std::vector<uint32_t> order(txs.size());
    for (size_t i = 0; i < order.size(); ++i)
      order[i] = static_cast<uint32_t>(i);
    std::vector<std::pair<uint32_t, uint64_t>> key(txs.size());
    for (size_t i = 0; i < txs.size(); ++i)
      key[i] = {chrom_rank.at(txs[i].chrom), geometry::transcript_span(txs[i]).start};
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return key[a] < key[b]; });
    for (size_t r = 0; r < order.size(); ++r)
      mark[order[r]] = static_cast<uint32_t>(r);
  }
  for (auto &[chrom, exons] : by_chrom) {
    // One interval per distinct (bounds, strand), holding every transcript's hit.
    const auto key = [](const Exon &e) { return std::tie(e.start, e.end, e.strand); };
    std::stable_sort(exons.begin(), exons.end(),
                     [&](const Exon &a, const Exon &b) { return key(a) < key(b); });
    ChromExons c;
    c.hits.reserve(exons.size());
    std::vector<interval::Interval<ExonHits>> ivs;
    for (size_t i = 0; i < exons.size();) {
      size_t j = i;
      const ExonHits group{static_cast<uint32_t>(c.hits.size()), 0, exons[i].strand};
      ivs.push_back({group, exons[i].start, exons[i].end});
      for (; j < exons.size() && key(exons[j]) == key(exons[i]); ++j) {
        c.hits.push_back(exons[j].hit);
        c.marks.push_back(mark[exons[j].hit.tx]);
      }
      ivs.back().payload.count = static_cast<uint32_t>(j - i);
      i = j;
    }
    c.index = interval::IvIndex<ExonHits>::from_intervals(std::move(ivs));
    ix.exons.emplace(std::string(chrom), std::move(c));
  }
  return ix;
}

void compatible_hits(const fragment::Read &read, RefMap &refs, bam::Strandedness strand,
                     ReadStream stream, FragmentHits &out) {
  if (read.tid < 0 || static_cast<size_t>(read.tid) >= refs.size())
    return;
  RefSlot &ref = refs[read.tid];
  if (!ref.exons)
    return;
  const auto want = static_cast<char32_t>(bam::protocol_strand(read.flag, strand));
  interval::Cursor &cursor = stream == ReadStream::EarlierMate ? ref.mate_cursor : ref.cursor;
  const Hit *hits = ref.exons->hits.data();
  const uint32_t *marks = ref.exons->marks.data();
  for (const Span &b : read.blocks)
    ref.exons->index.overlapping(cursor, b.start, b.end, [&](const auto &iv) {
      const ExonHits &g = iv.payload;
      if (want == 0 || g.strand == want || g.strand == U'.')
        out.add(hits + g.first, marks + g.first, g.count);
    });
}

namespace {

bool locus_keeps(uint32_t locus, FragmentIntrons introns, const IntronMap &intron_map) {
  if (locus >= intron_map.size())
    return true;
  const auto &set = intron_map[locus];
  if (set.empty())
    return true;
  for (const auto part : {introns.first, introns.second})
    for (const Span &in : part)
      if (std::binary_search(set.begin(), set.end(), in))
        return true;
  return false;
}

} // namespace

void count_fragment(std::span<const Hit> hits, FragmentIntrons introns, const IntronMap &intron_map,
                    SampleCounts &counts) {
  // The hits are distinct transcripts, each of one locus, and each counted transcript takes its
  // share into its own cell: what decides is only which loci the intron check keeps, and no
  // sort or grouping is needed. A locus's verdict is found at its first hit; hits of the last
  // locus dropped are passed over without a second look.
  constexpr uint32_t kNoLocus = UINT32_MAX;
  uint32_t kept = kNoLocus, dropped = kNoLocus;
  size_t n = 0; // hits of the kept locus
  for (const Hit &h : hits) {
    if (h.locus == kept) {
      ++n;
      continue;
    }
    if (h.locus == dropped)
      continue;
    if (!intron_map.empty() && !locus_keeps(h.locus, introns, intron_map)) {
      dropped = h.locus;
      continue;
    }
    if (kept != kNoLocus)
      return; // a second locus kept: the fragment is ambiguous
    kept = h.locus;
    n = 1;
  }
  if (kept == kNoLocus)
    return;
  counts.locus[kept] += 1.0;
  const double share = 1.0 / static_cast<double>(n);
  for (const Hit &h : hits)
    if (h.locus == kept)
      counts.tx[h.tx] += share;
}

namespace {

// The fragment action of quantification; buffers are reused from fragment to fragment.
struct CountAction {
  RefMap &refs;
  const IntronMap &intron_map;
  bam::Strandedness strand;
  SampleCounts &counts;
  FragmentHits hits;

  void operator()(const fragment::Read &r) {
    hits.start();
    compatible_hits(r, refs, strand, ReadStream::InFileOrder, hits);
    count_fragment(hits.list(), {r.introns, {}}, intron_map, counts);
  }
  void operator()(const fragment::Read &cur, const fragment::Read &mate) {
    hits.start();
    // The hits are a set: their order does not matter.
    compatible_hits(mate, refs, strand, ReadStream::EarlierMate, hits);
    compatible_hits(cur, refs, strand, ReadStream::InFileOrder, hits);
    count_fragment(hits.list(), {cur.introns, mate.introns}, intron_map, counts);
  }
};

} // namespace

Result<SampleCounts> quantify_one_sample(const SampleIn &sample, const QuantCfg &cfg,
                                         const QuantIndex &index, const bam::DecodePool *pool) {
  auto reader = bam::SequentialReader::open(sample.bam, pool);
  if (!reader)
    return fail(std::move(reader.error()));

  const sam_hdr_t *hdr = reader->header();
  const int nref = sam_hdr_nref(hdr);
  RefMap refs(nref > 0 ? static_cast<size_t>(nref) : 0);
  for (const auto &[name, exons] : index.exons) {
    const int tid = bam::tid(hdr, name);
    if (tid >= 0 && tid < nref)
      refs[tid].exons = &exons;
  }

  const bam::RecordFilter filter = bam::record_filter(cfg.filter, sample.dup_flag_seen);
  fragment::AssemblyCfg acfg;
  acfg.single_layout = cfg.library_layout == "single";

  SampleCounts counts;
  counts.locus.assign(index.locus_ids.size(), 0.0);
  counts.tx.assign(index.tx_ids.size(), 0.0);
  CountAction action{refs, index.introns, bam::parse_strandedness(cfg.strandedness), counts,
                     FragmentHits(index.tx_ids.size())};
  auto dropped = fragment::stream_fragments(*reader, filter, acfg, action);
  if (!dropped)
    return fail(std::move(dropped.error()));
  counts.dropped = *dropped;
  return counts;
}

} // namespace voskel::quantify
