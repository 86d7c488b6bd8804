/*
 * Tests count_fragment, which takes a fragment's hits (locus, transcript), its read and mate
 * introns and an intron map, and adds to per-locus and per-transcript totals. A locus with introns
 * in the map is kept only when one of the read's or mate's introns matches one of them; a locus
 * with none is kept as is. When exactly one locus is kept, it gains 1 and its hit transcripts
 * share that 1 equally; otherwise nothing is counted. The second test checks that shares
 * accumulate across calls.
 */
#include <gtest/gtest.h>

#include <vector>

#include "geometry.hpp"
#include "quantify/count.hpp"

using namespace voskel;
using geometry::Span;
using quantify::count_fragment;
using quantify::Hit;
using quantify::IntronMap;
using quantify::SampleCounts;

namespace {

// Loci 0-3 and their transcripts: locus 0 holds 0-2, locus 1 holds 3-4, locus 2 holds 5, locus 3
// holds 6. Loci 0 and 1 have introns; loci 2 and 3 are single-exon.
constexpr Hit kA0{0, 0}, kA1{0, 1}, kA2{0, 2}, kB3{1, 3}, kB4{1, 4}, kC5{2, 5}, kD6{3, 6};

const IntronMap &introns() {
  // Indexed by locus: locus 0 has introns (100,200) and (300,400), locus 1 has (150,250), and loci
  // 2 and 3 have none.
  static const IntronMap map = {{{100, 200}, {300, 400}}, {{150, 250}}, {}, {}};
  return map;
}

// Sized to 4 loci and 7 transcripts so every Hit index used below is in range.
SampleCounts empty_counts() {
  SampleCounts c;
  c.locus.assign(4, 0.0);
  c.tx.assign(7, 0.0);
  return c;
}

} // namespace

TEST(CountFragment, OneKeptLocusTakesTheFragmentSplitAmongItsTranscripts) {
  using Hits = std::vector<Hit>;
  using Spans = std::vector<Span>;
  // One fragment's input, whether it gets the intron map or an empty one, and the expected totals
  // afterwards.
  struct Case {
    const char *what;
    Hits hits;
    Spans read_introns, mate_introns;
    bool use_introns;
    std::vector<double> locus, tx;
  } cases[] = {
      {"no hits", {}, {}, {}, true, {0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
      {"one locus, intron matches",
       {kA0, kA2},
       {{100, 200}},
       {},
       true,
       {1, 0, 0, 0},
       {0.5, 0, 0.5, 0, 0, 0, 0}},
      {"one locus, the mate's intron matches",
       {kA1},
       {},
       {{300, 400}},
       true,
       {1, 0, 0, 0},
       {0, 1, 0, 0, 0, 0, 0}},
      {"one spliced locus, no intron of it",
       {kA0, kA1},
       {{150, 250}},
       {},
       true,
       {0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0}},
      {"single-exon locus kept without introns",
       {kC5},
       {},
       {},
       true,
       {0, 0, 1, 0},
       {0, 0, 0, 0, 0, 1, 0}},
      // Locus 0 dropped (no intron of it), locus 1 kept by its intron; the hits interleave.
      {"dropped locus between the kept one's hits",
       {kB3, kA0, kB4, kA1},
       {{150, 250}},
       {},
       true,
       {0, 1, 0, 0},
       {0, 0, 0, 0.5, 0.5, 0, 0}},
      {"dropped loci alternate before the kept one",
       {kA0, kB3, kA1, kB4, kC5},
       {},
       {},
       true,
       {0, 0, 1, 0},
       {0, 0, 0, 0, 0, 1, 0}},
      {"two kept loci: ambiguous",
       {kA0, kC5, kA1},
       {{100, 200}},
       {},
       true,
       {0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0}},
      {"two single-exon loci: ambiguous",
       {kC5, kD6},
       {},
       {},
       true,
       {0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0}},
      {"every locus dropped",
       {kA0, kB3},
       {{999, 1000}},
       {},
       true,
       {0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0}},
      {"no intron check, one locus",
       {kA2, kA0, kA1},
       {},
       {},
       false,
       {1, 0, 0, 0},
       {1.0 / 3, 1.0 / 3, 1.0 / 3, 0, 0, 0, 0}},
      {"no intron check, two loci", {kA0, kB3}, {}, {}, false, {0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
  };
  // With this empty map, the intron check is skipped and every hit locus counts as kept, so two
  // loci make the fragment ambiguous.
  const IntronMap none;
  for (const auto &c : cases) {
    // Fresh counts each case, so one case's totals never leak into the next.
    SampleCounts counts = empty_counts();
    count_fragment(c.hits, {c.read_introns, c.mate_introns}, c.use_introns ? introns() : none,
                   counts);
    // Double vectors compare exactly, so shares such as 1.0 / 3 must match bit for bit.
    EXPECT_EQ(counts.locus, c.locus) << c.what;
    EXPECT_EQ(counts.tx, c.tx) << c.what;
  }
}

TEST(CountFragment, SharesAddUpAcrossFragments) {
  SampleCounts counts = empty_counts();
  // Each fragment keeps locus 1 by intron (150,250) and splits 1 over transcripts 3 and 4: after
  // three, 3 and 1.5 each.
  for (int i = 0; i < 3; ++i)
    count_fragment(std::vector<Hit>{kB3, kB4}, {std::vector<Span>{{150, 250}}, {}}, introns(),
                   counts);
  EXPECT_EQ(counts.locus[1], 3.0);
  EXPECT_EQ(counts.tx[3], 1.5);
  EXPECT_EQ(counts.tx[4], 1.5);
}
