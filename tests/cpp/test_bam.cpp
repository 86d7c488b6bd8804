#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <htslib/bgzf.h>
#include <htslib/kstring.h>
#include <htslib/sam.h>
#include <htslib/tbx.h> // hts_get_bgzfp
#include <openssl/sha.h>

#include "bam/reader.hpp"
#include "scratch.hpp"

using namespace voskel;
namespace fs = std::filesystem;

namespace {

const std::string kHeader = "@HD\tVN:1.6\tSO:coordinate\n"
                            "@SQ\tSN:chr1\tLN:1000\n"
                            "@SQ\tSN:chr2\tLN:500\n";

// A SAM record line on a 10-base read.
std::string rec(const std::string &name, const std::string &chrom, int pos1,
                const std::string &cigar = "10M") {
  return name + "\t0\t" + chrom + "\t" + std::to_string(pos1) + "\t60\t" + cigar +
         "\t*\t0\t0\tACGTACGTAC\t*";
}

class BamTest : public testing::Test {
protected:
  std::string path(const std::string &name) const { return scratch_.path(name); }

  // Writes the records (SAM text, parsed against `header`) to a BAM under `file_header`,
  // which defaults to the same header; optionally builds its .bai.
  std::string write_bam(const std::string &name, const std::string &header,
                        const std::vector<std::string> &records, bool index = true,
                        const std::string &file_header = "") {
    const std::string p = path(name);
    sam_hdr_t *h = sam_hdr_parse(header.size(), header.c_str());
    const std::string &fh_text = file_header.empty() ? header : file_header;
    sam_hdr_t *fh = sam_hdr_parse(fh_text.size(), fh_text.c_str());
    htsFile *out = hts_open(p.c_str(), "wb");
    EXPECT_TRUE(h && fh && out);
    EXPECT_EQ(sam_hdr_write(out, fh), 0);
    bam1_t *b = bam_init1();
    kstring_t line = KS_INITIALIZE;
    for (const auto &r : records) {
      ks_clear(&line);
      kputs(r.c_str(), &line);
      EXPECT_GE(sam_parse1(&line, h, b), 0) << r;
      EXPECT_GE(sam_write1(out, fh, b), 0) << r;
    }
    ks_free(&line);
    bam_destroy1(b);
    EXPECT_EQ(hts_close(out), 0);
    sam_hdr_destroy(fh);
    sam_hdr_destroy(h);
    if (index) {
      EXPECT_EQ(sam_index_build(p.c_str(), 0), 0);
    }
    return p;
  }

  std::string write_text(const std::string &name, const std::string &text) {
    return scratch_.write(name, text);
  }

  // A BGZF file (with its EOF block) holding exactly these uncompressed bytes.
  std::string write_bgzf(const std::string &name, const std::string &bytes) {
    const std::string p = path(name);
    BGZF *out = bgzf_open(p.c_str(), "w");
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(bgzf_write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(bgzf_close(out), 0);
    return p;
  }

  static std::string inflate(const std::string &bgzf_path) {
    BGZF *in = bgzf_open(bgzf_path.c_str(), "r");
    std::string bytes;
    char buf[4096];
    ssize_t n;
    while ((n = bgzf_read(in, buf, sizeof buf)) > 0)
      bytes.append(buf, static_cast<size_t>(n));
    bgzf_close(in);
    return bytes;
  }

  testutil::ScratchDir scratch_;
};

std::string sha256_hex(const std::string &bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), d);
  std::string hex;
  for (unsigned char c : d)
    hex += fmt::format("{:02x}", c);
  return hex;
}

std::vector<std::string> read_names(bam::SequentialReader &r) {
  std::vector<std::string> names;
  bam::Record rec;
  while (true) {
    auto more = r.next(rec);
    EXPECT_TRUE(more.has_value()) << more.error().text();
    if (!more || !*more)
      break;
    names.push_back(bam_get_qname(rec.get()));
  }
  return names;
}

// Every way a reader can inflate its blocks: its own helper thread (no pool), on the reading
// thread (an empty pool), and through threads shared with other readers.
struct DecodeModes {
  bam::DecodePool inline_pool{0};
  bam::DecodePool shared_pool{2};
  std::vector<std::pair<std::string, const bam::DecodePool *>> all() const {
    return {{"own thread", nullptr}, {"inline", &inline_pool}, {"shared", &shared_pool}};
  }
};

} // namespace

TEST(ParseSq, DictionaryFromHeaderText) {
  struct Case {
    std::string text;
    bam::SqDict dict;
  } cases[] = {
      {"@SQ\tSN:chr1\tLN:1000\n", {{"chr1", 1000}}},
      {"@SQ\tLN:1000\tSN:chr1", {{"chr1", 1000}}},
      {"@SQ\tSN:nolen\n@SQ\tLN:5\n@SQ\tSN:a\tLN:abc\n@SQ\tSN:b\tLN:-5\n", {}},
      {"@SQ\tSN:x\tLN:+5\n@SQ\tSN:y\tLN:+\n@SQ\tSN:z\tLN:\n", {{"x", 5}}},
      {"@SQ\tSN:a\tSN:b\tLN:1\n", {{"b", 1}}},
      // The last LN decides even when it is the invalid one.
      {"@SQ\tSN:a\tLN:7\tLN:x\n@SQ\tSN:b\tLN:x\tLN:8\n", {{"b", 8}}},
      {"@SQ\tSN:max\tLN:18446744073709551615\n@SQ\tSN:over\tLN:18446744073709551616\n",
       {{"max", 18446744073709551615u}}},
      {"@SQ\tSN:chr1\tLN:10\r\n@SQ\tSN:chr2\tLN:20\r\n", {{"chr1", 10}, {"chr2", 20}}},
      // A final line keeps its carriage return, so its length is not a number.
      {"@SQ\tSN:chr1\tLN:10\r", {}},
      {"@HD\tVN:1.6\n@PG\tID:x\tSN:p\tLN:3\n@CO\tSN:c\tLN:4\n", {}},
      {"@SQX\tSN:odd\tLN:3\n@S\n\n", {{"odd", 3}}},
      {"@SQ\tSN:\tLN:3\tAS:hg\tM5\n", {{"", 3}}},
      {"@SQ\tSN:dup\tLN:1\n@SQ\tSN:dup\tLN:2\n", {{"dup", 1}, {"dup", 2}}},
      {"", {}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(bam::parse_sq(c.text), c.dict) << c.text;
}

TEST(SqSha256, HashesSortedEntries) {
  EXPECT_EQ(bam::sq_sha256({{"chr2", 200}, {"chr1", 100}}), sha256_hex("chr1\t100\nchr2\t200\n"));
  EXPECT_EQ(bam::sq_sha256({}), sha256_hex(""));
  EXPECT_EQ(bam::sq_sha256({{"chr1", 0}}), sha256_hex("chr1\t0\n"));
  // Byte order, a prefix first; equal names keep header order whatever their lengths.
  EXPECT_EQ(bam::sq_sha256({{"chr10", 1}, {"chr1", 2}, {"Chr", 3}, {"dup", 9}, {"dup", 4}}),
            sha256_hex("Chr\t3\nchr1\t2\nchr10\t1\ndup\t9\ndup\t4\n"));
  EXPECT_EQ(bam::sq_sha256({{"\xC3\xA9", 1}, {"z", 2}}), sha256_hex("z\t2\n\xC3\xA9\t1\n"));
  EXPECT_NE(bam::sq_sha256({{"chr1", 100}, {"chr2", 200}}),
            bam::sq_sha256({{"chr1", 100}, {"chr2", 201}}));
}

TEST_F(BamTest, OpenFailuresNameTheReason) {
  const std::string missing = path("missing.bam");
  const std::string text = write_text("notes.txt", "just some words\nnothing else\n");
  const std::string plain = write_bam("plain.bam", kHeader, {rec("r1", "chr1", 10)}, false);
  auto indexed_msg = [](const std::string &p, const std::string &reason) {
    return "cannot open indexed BAM " + p + " (need " + p + ".bai / " + p +
           ".csi / sibling .bai): " + reason;
  };

  auto seq = bam::open_sequential(missing);
  ASSERT_FALSE(seq.has_value());
  EXPECT_EQ(seq.error().text(), "cannot open BAM " + missing + ": file not found: " + missing);
  auto idx = bam::open_indexed(missing);
  ASSERT_FALSE(idx.has_value());
  EXPECT_EQ(idx.error().text(), indexed_msg(missing, "file not found: " + missing));

  seq = bam::open_sequential(text);
  ASSERT_FALSE(seq.has_value());
  EXPECT_EQ(seq.error().text(),
            "cannot open BAM " + text + ": unable to open SAM/BAM/CRAM file at " + text);
  idx = bam::open_indexed(text);
  ASSERT_FALSE(idx.has_value());
  EXPECT_EQ(idx.error().text(), indexed_msg(text, "unable to open SAM/BAM/CRAM file at " + text));

  idx = bam::open_indexed(plain);
  ASSERT_FALSE(idx.has_value());
  EXPECT_EQ(idx.error().text(), indexed_msg(plain, "unable to open SAM/BAM/CRAM index for " +
                                                       plain + "; please create an index"));
  EXPECT_TRUE(bam::open_sequential(plain).has_value());
}

TEST_F(BamTest, UnreadableHeaderFailsBothOpens) {
  // Recognised as BAM by its magic, complete BGZF, but the header stops short.
  const std::string p = write_bgzf("stub.bam", std::string("BAM\1", 4));
  const std::string reason = "unable to open SAM/BAM/CRAM file at " + p;
  auto seq = bam::open_sequential(p);
  ASSERT_FALSE(seq.has_value());
  EXPECT_EQ(seq.error().text(), "cannot open BAM " + p + ": " + reason);
  auto idx = bam::open_indexed(p);
  ASSERT_FALSE(idx.has_value());
  EXPECT_EQ(idx.error().text(), "cannot open indexed BAM " + p + " (need " + p + ".bai / " + p +
                                    ".csi / sibling .bai): " + reason);
}

TEST_F(BamTest, MissingEofBlockFailsBothOpens) {
  const std::string p = write_bam("cut.bam", kHeader, {rec("r1", "chr1", 10)});
  fs::resize_file(p, fs::file_size(p) - 28);
  const std::string reason = "missing BGZF EOF block; the file is truncated or still being written";
  auto seq = bam::open_sequential(p);
  ASSERT_FALSE(seq.has_value());
  EXPECT_EQ(seq.error().text(), "cannot open BAM " + p + ": " + reason);
  auto idx = bam::open_indexed(p);
  ASSERT_FALSE(idx.has_value());
  EXPECT_EQ(idx.error().text(), "cannot open indexed BAM " + p + " (need " + p + ".bai / " + p +
                                    ".csi / sibling .bai): " + reason);
}

TEST_F(BamTest, BlockCutShortBeforeAnEofBlockIsAnError) {
  // Enough records for several compressed blocks; then the file is cut inside a block and an
  // EOF block is put back, so the open-time check passes. The reader must not take the broken
  // block for the end of the data.
  std::vector<std::string> records;
  for (int i = 0; i < 40000; ++i)
    records.push_back(rec(fmt::format("r{:05}", i), "chr1", 1 + i % 900));
  const std::string p = write_bam("many.bam", kHeader, records, false);
  std::string bytes;
  {
    std::ifstream in(p, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 100000u); // several compressed blocks
  const std::string eof_block = bytes.substr(bytes.size() - 28);
  const std::string cut =
      write_text("cut_block.bam", bytes.substr(0, bytes.size() / 2) + eof_block);
  const DecodeModes modes;
  for (const auto &[mode, pool] : modes.all()) {
    auto r = bam::open_sequential(cut, pool);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    bam::Record one;
    Result<bool> got = true;
    size_t n = 0;
    while (got && *got) {
      got = r->next(one);
      n += got && *got;
    }
    ASSERT_FALSE(got.has_value()) << mode << ": ended cleanly after " << n << " of 40000";
    EXPECT_EQ(got.error().text(), "truncated record in SAM/BAM/CRAM file") << mode;
  }
}

TEST_F(BamTest, PlainSamNeedsNoEofBlock) {
  const std::string p =
      write_text("reads.sam", kHeader + rec("a", "chr1", 5) + "\n" + rec("b", "chr2", 7) + "\n");
  auto r = bam::open_sequential(p);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(read_names(*r), (std::vector<std::string>{"a", "b"}));
}

TEST_F(BamTest, SequentialReadsEveryRecordThenEnds) {
  const std::string p = write_bam("all.bam", kHeader,
                                  {rec("a", "chr1", 1), rec("b", "chr1", 500, "5M100N5M"),
                                   rec("c", "chr2", 3), "u\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*"});
  auto r = bam::open_sequential(p);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(sam_hdr_nref(r->header()), 2);
  EXPECT_EQ(read_names(*r), (std::vector<std::string>{"a", "b", "c", "u"}));
  bam::Record rec;
  auto again = r->next(rec);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST_F(BamTest, BadRecordsAreErrors) {
  // A record naming a reference the file's header lacks.
  const std::string orphan =
      write_bam("orphan.bam", kHeader, {rec("a", "chr1", 1), rec("b", "chr2", 1)}, false,
                "@SQ\tSN:chr1\tLN:1000\n");
  // Records cut short inside well-formed BGZF streams: in the record's data, and in the
  // length word that starts the next record.
  const std::string whole = write_bam("whole.bam", kHeader, {rec("a", "chr1", 1)}, false);
  const std::string bytes = inflate(whole);
  const std::string cut_data = write_bgzf("cut_data.bam", bytes.substr(0, bytes.size() - 6));
  const std::string cut_length = write_bgzf("cut_length.bam", bytes + std::string(2, '\1'));

  struct Case {
    std::string path, error;
  } cases[] = {
      {orphan, "invalid record in SAM/BAM/CRAM file"},
      {cut_data, "invalid record in SAM/BAM/CRAM file"},
      {cut_length, "truncated record in SAM/BAM/CRAM file"},
  };
  const DecodeModes modes;
  for (const auto &[mode, pool] : modes.all()) {
    for (const auto &c : cases) {
      auto r = bam::open_sequential(c.path, pool);
      ASSERT_TRUE(r.has_value()) << r.error().text();
      bam::Record rec;
      Result<bool> got = true;
      while (got && *got)
        got = r->next(rec);
      ASSERT_FALSE(got.has_value()) << c.path << " " << mode;
      EXPECT_EQ(got.error().text(), c.error) << mode;
    }
  }
}

TEST_F(BamTest, ReadersSharingADecodePoolEachReadTheirWholeFile) {
  // Several compressed blocks per file, so the shared threads interleave work of both readers.
  std::vector<std::string> records;
  for (int i = 0; i < 30000; ++i)
    records.push_back(i < 20000 ? rec(fmt::format("r{:05}", i), "chr1", 1 + i / 50)
                                : rec(fmt::format("r{:05}", i), "chr2", 1 + (i - 20000) / 25));
  const std::string p = write_bam("shared.bam", kHeader, records, true);
  std::vector<std::string> names;
  for (int i = 0; i < 30000; ++i)
    names.push_back(fmt::format("r{:05}", i));

  const DecodeModes modes;
  for (const auto &[mode, pool] : modes.all()) {
    std::vector<std::string> got[3];
    {
      std::vector<std::jthread> readers;
      for (auto &out : got)
        readers.emplace_back([&, pool = pool] {
          auto r = bam::open_sequential(p, pool);
          if (r)
            out = read_names(*r);
        });
    }
    for (const auto &g : got)
      EXPECT_EQ(g, names) << mode;

    // Region queries seek; the shared threads must follow the jump.
    auto idx = bam::open_indexed(p, pool);
    ASSERT_TRUE(idx.has_value()) << idx.error().text();
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(idx->query(idx->tid("chr2"), 1, 1000).has_value());
      bam::Record one;
      size_t n = 0;
      for (auto more = idx->next(one); more && *more; more = idx->next(one))
        ++n;
      EXPECT_EQ(n, 10000u) << mode;
    }
  }
}

TEST_F(BamTest, RegionQueriesUseInclusiveCoordinates) {
  // Reads cover 1-based [pos, pos + 9].
  const std::string p = write_bam("idx.bam", kHeader,
                                  {rec("ends99", "chr1", 90), rec("ends100", "chr1", 91),
                                   rec("mid", "chr1", 150), rec("starts200", "chr1", 200),
                                   rec("starts201", "chr1", 201), rec("other", "chr2", 100)});
  auto r = bam::open_indexed(p);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto fetch = [&](int tid, uint64_t start, uint64_t end) {
    std::vector<std::string> names;
    auto q = r->query(tid, start, end);
    EXPECT_TRUE(q.has_value());
    bam::Record rec;
    for (auto more = r->next(rec); more && *more; more = r->next(rec))
      names.push_back(bam_get_qname(rec.get()));
    return names;
  };
  EXPECT_EQ(r->tid("chr1"), 0);
  EXPECT_EQ(r->tid("chr2"), 1);
  EXPECT_EQ(r->tid("chrX"), -1);
  EXPECT_EQ(fetch(0, 100, 200), (std::vector<std::string>{"ends100", "mid", "starts200"}));
  EXPECT_EQ(fetch(0, 1, 1000).size(), 5u);
  // Every new query replaces the previous one.
  EXPECT_EQ(fetch(1, 1, 500), (std::vector<std::string>{"other"}));
  EXPECT_EQ(fetch(0, 300, 1000), (std::vector<std::string>{}));

  auto bad = r->query(r->tid("chrX"), 1, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "failed to fetch region");
  bam::Record rec;
  auto after = r->next(rec);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "failed to fetch region");
}

TEST_F(BamTest, HeaderTextAndNamesReplaceInvalidUtf8) {
  const std::string header = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\n@SQ\tSN:un\xFFk\tLN:50\n"
                             "@CO\tcaf\xC3\xA9 \xFE\n";
  const std::string p = write_bam("utf8.bam", header, {rec("a", "chr1", 1)});
  auto r = bam::open_indexed(p);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const std::string text = bam::header_text(*r);
  EXPECT_EQ(text, "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\n@SQ\tSN:un\xEF\xBF\xBDk\tLN:50\n"
                  "@CO\tcaf\xC3\xA9 \xEF\xBF\xBD\n");
  EXPECT_EQ(bam::parse_sq(text), (bam::SqDict{{"chr1", 100}, {"un\xEF\xBF\xBDk", 50}}));
  EXPECT_EQ(bam::tid_names(r->header()), (std::vector<std::string>{"chr1", "un\xEF\xBF\xBDk"}));

  auto s = bam::open_sequential(p);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(bam::header_text(*s), text);
}

TEST(BamRecord, MovesOwnership) {
  bam::Record a;
  bam1_t *raw = a.get();
  bam::Record b(std::move(a));
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(a.get(), nullptr);
  bam::Record c;
  c = std::move(b);
  EXPECT_EQ(c.get(), raw);
}

namespace {

// Everything a record read leaves behind, for comparing two readers of one file.
struct Seen {
  std::vector<std::string> records; // fixed fields and data bytes of each record
  std::string end;                  // "" for a clean end, else the error text
  friend bool operator==(const Seen &, const Seen &) = default;
};

std::string record_bytes(const bam1_t *b) {
  const bam1_core_t &c = b->core;
  std::string s =
      fmt::format("{} {} {} {} {} {} {} {} {} {} {} {}|", c.tid, c.pos, c.bin, c.qual, c.l_extranul,
                  c.flag, c.l_qname, c.n_cigar, c.l_qseq, c.mtid, c.mpos, c.isize);
  s.append(reinterpret_cast<const char *>(b->data), static_cast<size_t>(b->l_data));
  return s;
}

// What htslib's own reader, on the reading thread, makes of the file.
std::optional<Seen> read_with_htslib(const std::string &p) {
  htsFile *fp = hts_open(p.c_str(), "r");
  if (fp == nullptr)
    return std::nullopt;
  sam_hdr_t *h = sam_hdr_read(fp);
  if (h == nullptr) {
    hts_close(fp);
    return std::nullopt;
  }
  Seen seen;
  bam1_t *b = bam_init1();
  int r;
  while ((r = sam_read1(fp, h, b)) >= 0)
    seen.records.push_back(record_bytes(b));
  if (r == -1 && hts_get_bgzfp(fp)->errcode != 0)
    r = -2;
  seen.end = r == -1   ? ""
             : r == -2 ? "truncated record in SAM/BAM/CRAM file"
                       : "invalid record in SAM/BAM/CRAM file";
  bam_destroy1(b);
  sam_hdr_destroy(h);
  hts_close(fp);
  return seen;
}

// `after(k)` runs once k records have been read.
Seen read_with_core(bam::SequentialReader &r, const std::function<void(size_t)> &after = {}) {
  Seen seen;
  bam::Record rec;
  for (;;) {
    auto more = r.next(rec);
    if (!more) {
      seen.end = more.error().text();
      return seen;
    }
    if (!*more)
      return seen;
    seen.records.push_back(record_bytes(rec.get()));
    if (after)
      after(seen.records.size());
  }
}

} // namespace

TEST_F(BamTest, CoreInflationReadsWhatHtslibReadsOnIntactAndDamagedFiles) {
  // Names of every length modulo four, spliced and unmapped records, a record whose CIGAR is
  // too long for its field (htslib writes it into a CG tag), aux tags: many blocks in all.
  std::vector<std::string> records;
  std::string long_cigar;
  for (int i = 0; i < 35000; ++i)
    long_cigar += "1M1I";
  for (int i = 0; i < 24000; ++i) {
    const std::string name =
        fmt::format("read{}{}", i, std::string(static_cast<size_t>(i % 7), 'x'));
    if (i == 5000)
      records.push_back(name + "\t0\tchr1\t" + std::to_string(1 + i / 40) + "\t60\t" + long_cigar +
                        "\t*\t0\t0\t" + std::string(70000, 'A') + "\t*");
    else if (i % 97 == 0)
      records.push_back(name + "\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\t*");
    else
      records.push_back(rec(name, i < 16000 ? "chr1" : "chr2", 1 + (i % 16000) / 40,
                            i % 5 == 0 ? "4M100N6M" : "10M") +
                        "\tNH:i:1\tXS:A:+");
  }
  std::sort(records.begin(), records.end(), [](const std::string &a, const std::string &b) {
    const auto key = [](const std::string &r) {
      std::vector<std::string> f;
      std::string::size_type s = 0;
      for (int k = 0; k < 4; ++k) {
        const auto t = r.find('\t', s);
        f.push_back(r.substr(s, t - s));
        s = t + 1;
      }
      const int chrom = f[2] == "chr1" ? 0 : f[2] == "chr2" ? 1 : 2;
      return std::make_pair(chrom, std::stoi(f[3]));
    };
    return key(a) < key(b);
  });
  const std::string intact = write_bam("intact.bam", kHeader, records, false);
  std::string bytes;
  {
    std::ifstream in(intact, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string plain = inflate(intact);
  const std::string eof_block = bytes.substr(bytes.size() - 28);

  // Damage: flipped compressed bytes (checksums, block sizes, headers), files cut inside a
  // block with an EOF block put back, and records whose fields lie (lengths, ids, names
  // without their NUL, CIGARs that disagree with the sequence) in well-formed blocks.
  std::mt19937 rng(20261213);
  std::vector<std::string> files{intact};
  for (int k = 0; k < 12; ++k) {
    std::string m = bytes;
    const size_t at = 2000 + rng() % (m.size() - 2100);
    m[at] = static_cast<char>(m[at] ^ (1 + rng() % 255));
    files.push_back(write_text(fmt::format("flip{}.bam", k), m));
  }
  for (int k = 0; k < 6; ++k) {
    const size_t at = 2000 + rng() % (bytes.size() - 2100);
    files.push_back(write_text(fmt::format("cut{}.bam", k), bytes.substr(0, at) + eof_block));
  }
  std::vector<size_t> starts; // offsets of records in the inflated stream
  {
    uint32_t l_text, n_ref;
    std::memcpy(&l_text, plain.data() + 4, 4);
    size_t at = 8 + l_text;
    std::memcpy(&n_ref, plain.data() + at, 4);
    at += 4;
    for (uint32_t i = 0; i < n_ref; ++i) {
      uint32_t l_name;
      std::memcpy(&l_name, plain.data() + at, 4);
      at += 8 + l_name;
    }
    while (at + 4 <= plain.size()) {
      starts.push_back(at);
      int32_t len;
      std::memcpy(&len, plain.data() + at, 4);
      at += 4 + static_cast<size_t>(len);
    }
  }
  const auto put32 = [](std::string &s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); };
  for (int k = 0; k < 40; ++k) {
    std::string m = plain;
    const size_t r = starts[rng() % starts.size()];
    uint32_t l_qname_word;
    std::memcpy(&l_qname_word, m.data() + r + 12, 4);
    const uint32_t l_qname = l_qname_word & 0xff;
    switch (k % 8) {
    case 0:
      put32(m, r, rng() % 40);
      break; // block length
    case 1:
      put32(m, r + 12, (l_qname_word & ~0xffu) | (rng() % 3));
      break; // name length
    case 2:
      m[r + 36 + l_qname - 1] = 'z';
      break; // name without NUL
    case 3:
      put32(m, r + 4, k % 16 == 3 ? 2 : 0xfffffffe);
      break; // reference id
    case 4:
      put32(m, r + 24, 7);
      break; // mate reference id
    case 5:
      put32(m, r + 20, 0x80000000u | rng());
      break; // sequence length
    case 6:
      put32(m, r + 20, 3);
      break; // CIGAR disagrees
    case 7:
      m.resize(r + 4 + rng() % 30);
      break; // cut mid-record
    }
    files.push_back(write_bgzf(fmt::format("lie{}.bam", k), m));
  }

  const DecodeModes modes;
  size_t damaged = 0;
  for (const std::string &f : files) {
    const auto want = read_with_htslib(f);
    if (!want) {
      EXPECT_FALSE(bam::open_sequential(f).has_value()) << f;
      continue;
    }
    damaged += !want->end.empty();
    for (const auto &[mode, pool] : modes.all()) {
      auto r = bam::open_sequential(f, pool);
      ASSERT_TRUE(r.has_value()) << f << ": " << r.error().text();
      const Seen got = read_with_core(*r);
      EXPECT_EQ(got.records.size(), want->records.size()) << f << " " << mode;
      EXPECT_EQ(got.end, want->end) << f << " " << mode;
      EXPECT_TRUE(got == *want) << f << " " << mode;
    }
    // Inline at first, until workers with no sample left free helpers mid-file: the first
    // starts the ring; the second comes when these small files are gathered to their end (or
    // their damage), so it stays in the pool. A running ring taking one is tested below.
    const bam::DecodePool later(0);
    auto r = bam::open_sequential(f, &later);
    ASSERT_TRUE(r.has_value()) << f << ": " << r.error().text();
    const Seen got = read_with_core(*r, [&](size_t k) {
      if (k == 100 || k == 1500)
        later.donate();
    });
    EXPECT_TRUE(got == *want) << f << " helper freed mid-file";
  }
  EXPECT_EQ(read_with_htslib(intact)->records.size(), records.size());
  EXPECT_GT(damaged, 30u); // most mutations are errors, found at the same record
}

TEST(DecodePool, ReadersClaimTheirShareAndGiveItBack) {
  struct Case {
    uint64_t threads, readers;
    std::vector<unsigned> claims; // what successive readers get while all stay open
  } cases[] = {
      {0, 1, {0, 0}},          {1, 1, {1, 0}},       {4, 1, {4, 0}},
      {4, 4, {1, 1, 1, 1, 0}}, {3, 2, {1, 1, 1, 0}}, {1, 2, {1, 0}},
  };
  for (const auto &c : cases) {
    const bam::DecodePool pool(c.threads, c.readers);
    std::vector<bam::DecodeLease> open;
    for (const unsigned want : c.claims) {
      open.emplace_back(&pool, pool.claim());
      EXPECT_EQ(open.back().count(), want) << c.threads << " threads, " << c.readers;
    }
    open.clear(); // every lease gives its helpers back
    EXPECT_EQ(pool.claim(), c.claims.front()) << c.threads << " threads, " << c.readers;
  }
}

TEST_F(BamTest, AReaderTakesHelpersThatComeFreeAsFarAsItsRingKeepsThemBusy) {
  std::vector<std::string> records;
  for (int i = 0; i < 200000; ++i)
    records.push_back(rec(fmt::format("r{:06}", i), "chr1", 1 + i / 50));
  const std::string intact = write_bam("freed.bam", kHeader, records, true);
  // The same file with a byte flipped inside a block late in it: the helpers meet the damage.
  std::string bytes = testutil::ScratchDir::slurp(intact);
  bytes[bytes.size() * 4 / 5] ^= 0x55;
  const std::string flipped = write_text("freed_flipped.bam", bytes);
  for (const std::string &f : {intact, flipped}) {
    const auto want = read_with_htslib(f);
    ASSERT_TRUE(want.has_value()) << f;
    const bam::DecodePool pool(0); // every processor busy with a sample of its own
    {
      auto r = bam::open_sequential(f, &pool);
      ASSERT_TRUE(r.has_value()) << r.error().text();
      std::vector<unsigned> helpers; // when each donation comes, and at the end
      const Seen got = read_with_core(*r, [&](size_t k) {
        if (k == 1 || k == 30000)
          helpers.push_back(r->helpers());
        if (k == 1)
          pool.donate(); // a worker found no sample left
        if (k == 30000)
          for (int i = 0; i < 3; ++i) // three more: a ring started for one keeps two busy
            pool.donate();
      });
      helpers.push_back(r->helpers());
      EXPECT_TRUE(got == *want) << f;
      EXPECT_EQ(helpers, (std::vector<unsigned>{0, 1, 2})) << f;
      EXPECT_EQ(pool.claim(), 1u) << f; // the one the reader had no use for
    }
    unsigned back = 0; // every helper the reader held, given back when it closed
    while (const unsigned n = pool.claim())
      back += n;
    EXPECT_EQ(back, 3u) << f;
  }
}

TEST_F(BamTest, ReadersReportTheHelpersThatInflateForThem) {
  const std::string p = write_bam("helpers.bam", kHeader, {rec("a", "chr1", 1)}, false);
  const std::string sam = write_text("helpers.sam", kHeader + rec("a", "chr1", 1) + "\n");
  const bam::DecodePool pool(2, 1);
  auto own = bam::open_sequential(p);
  auto shared = bam::open_sequential(p, &pool);
  auto none_left = bam::open_sequential(p, &pool);
  auto text = bam::open_sequential(sam, &pool);
  ASSERT_TRUE(own && shared && none_left && text);
  EXPECT_EQ(own->helpers(), 1u);
  EXPECT_EQ(shared->helpers(), 2u);
  EXPECT_EQ(none_left->helpers(), 0u); // inflates on the reading thread
  EXPECT_EQ(text->helpers(), 0u);      // SAM is read through htslib
  EXPECT_EQ(read_names(*none_left), std::vector<std::string>{"a"});
  EXPECT_EQ(read_names(*shared), std::vector<std::string>{"a"});
}
