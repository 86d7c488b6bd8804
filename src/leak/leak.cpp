/*
 * Finds junctions in the samples' censuses that no annotated intron explains and writes them, with
 * per-sample counts and gene context, to a TSV. leak_scan parses the config and sample sheet,
 * refuses outputs that would overwrite inputs, loads the merged GTF and the optional FASTA, and
 * builds one census per sample on a thread pool. leak_rows then walks all censuses in step,
 * dropping weak or annotated junctions. leak_cells formats each kept row in the column order that
 * leak_header gives. AnnotatedIntrons keeps the GTF's introns as a sorted, deduplicated key list,
 * so each lookup is a binary search.
 */
#include "leak/leak.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "binding.hpp"
#include "fasta.hpp"
#include "geometry.hpp"
#include "interrupt.hpp"
#include "paths.hpp"
#include "sys_mem.hpp"
#include "table.hpp"

namespace voskel::leak {

// Builds one key per intron of every transcript. An intron shared by several transcripts survives
// only once.
AnnotatedIntrons::AnnotatedIntrons(const gtf::ParsedGtf &gtf) {
  for (const gtf::Transcript &t : gtf.transcripts)
    for (const geometry::Span &in : geometry::transcript_introns(t))
      keys_.emplace_back(t.chrom, in.start, in.end, t.strand);
  // contains relies on this order for binary_search, and unique only removes duplicates that sit
  // next to each other.
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
}

bool AnnotatedIntrons::contains(std::string_view chrom, uint64_t start, uint64_t end,
                                char32_t strand) const {
  return std::binary_search(keys_.begin(), keys_.end(), Key{chrom, start, end, strand});
}

// Looks up the junction's own strand first. When strand_blind is set, it also tries '+' and '-'.
// For example, a '.' junction matches an annotated '+' intron with the same chrom, start and end.
bool AnnotatedIntrons::holds(const JuncKey &j, bool strand_blind) const {
  const auto on = [&](char32_t s) { return contains(j.chrom, j.start, j.end, s); };
  // The cast through unsigned char keeps a strand byte above 127 from sign-extending into a huge
  // char32_t.
  return on(static_cast<unsigned char>(j.strand)) || (strand_blind && (on(U'+') || on(U'-')));
}

namespace {

// The junction list: every key of every census once, ascending.
std::vector<const JuncKey *> junction_list(std::span<const Census> censuses) {
  std::vector<const JuncKey *> keys;
  for (const Census &c : censuses)
    for (const auto &[key, n] : c.counts)
      keys.push_back(&key);
  // Compares the keys rather than the pointers, so equal junctions from different censuses end up
  // adjacent and unique keeps one of them. The pointers stay valid only while the censuses live.
  const auto less = [](const JuncKey *a, const JuncKey *b) { return *a < *b; };
  std::sort(keys.begin(), keys.end(), less);
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const JuncKey *a, const JuncKey *b) { return *a == *b; }),
             keys.end());
  return keys;
}

// Takes exact matches only, so samples with an empty or other group fall in neither list.
std::vector<size_t> group_members(std::span<const SampleIn> samples, std::string_view group) {
  std::vector<size_t> out;
  for (size_t i = 0; i < samples.size(); ++i)
    if (samples[i].group == group)
      out.push_back(i);
  return out;
}

} // namespace

std::vector<LeakRow> leak_rows(std::span<const Census> censuses, std::span<const SampleIn> samples,
                               const LeakCfg &cfg, const AnnotatedIntrons &annotated,
                               const GeneIndex &genes) {
  const bool unstranded = cfg.strandedness == "unstranded";
  const std::vector<size_t> control = group_members(samples, "control");
  const std::vector<size_t> treat = group_members(samples, "treat");
  // Each census is sorted like the junction list: one cursor per sample walks it alongside.
  std::vector<size_t> cursor(censuses.size(), 0);
  std::vector<uint64_t> counts(censuses.size());
  std::vector<LeakRow> rows;
  for (const JuncKey *key : junction_list(censuses)) {
    uint64_t support = 0, detected = 0;
    for (size_t i = 0; i < censuses.size(); ++i) {
      const JunctionCounts &c = censuses[i].counts;
      size_t &at = cursor[i];
      counts[i] = 0;
      // A census advances only on a match. Because the list is every census's keys in the same
      // ascending order, each census entry is met exactly once. Example: census keys {A, C}
      // against list {A, B, C} give counts 1st, 0, 2nd.
      if (at < c.size() && c[at].first == *key)
        counts[i] = c[at++].second;
      support += counts[i];
      detected += counts[i] > 0;
    }
    // Both thresholds must pass. With min_samples 2, a junction seen in one sample only is
    // skipped, however many reads it has.
    if (detected < cfg.min_samples || support < cfg.min_support)
      continue;
    // A junction without a strand, or any junction in an unstranded run, is matched against
    // annotation and genes on either strand.
    const bool strand_blind = unstranded || key->strand == '.';
    if (annotated.holds(*key, strand_blind))
      continue;
    LeakRow row;
    row.junction = *key;
    row.support_sum = support;
    row.n_detected = detected;
    for (const size_t i : control) {
      row.control_max = std::max(row.control_max, counts[i]);
      row.control_n_detected += counts[i] > 0;
    }
    for (const size_t i : treat) {
      row.treat_sum += counts[i];
      row.treat_n_detected += counts[i] > 0;
    }
    // "cohort" means the sheet has no control samples. Example: with max_control_support 0,
    // control counts {0, 1} give control_max 1, so the row is "shared"; all-zero control counts
    // give "silent".
    row.cohort = control.empty()                             ? "cohort"
                 : row.control_max > cfg.max_control_support ? "shared"
                                                             : "silent";
    row.context = genes.context(key->chrom, key->start, key->end, key->strand, strand_blind);
    // Copies the per-sample counts in sheet order, matching the per-sample columns of leak_header.
    row.counts = counts;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Gives 20 fixed columns, then one count column per sample in sheet order. leak_cells must push
// its cells in this same order.
std::vector<std::string> leak_header(std::span<const SampleIn> samples) {
  std::vector<std::string> h{"chrom",
                             "start",
                             "end",
                             "strand",
                             "intron_nt",
                             "status",
                             "merged_locus",
                             "merged_class",
                             "overlaps_gene",
                             "nearest_gene_id",
                             "nearest_gene_name",
                             "nearest_distance_bp",
                             "nearest_strand",
                             "control_max",
                             "support_sum",
                             "n_detected",
                             "treat_sum",
                             "treat_n_detected",
                             "control_n_detected",
                             "cohort"};
  for (const SampleIn &s : samples)
    h.push_back(fmt::format("{}_count", s.sample_id));
  return h;
}

// Clears and refills the caller's buffer, so a single vector is reused across every row.
void leak_cells(const LeakRow &row, std::vector<std::string> &out) {
  const JuncKey &j = row.junction;
  const gtf::GeneBody *g = row.context.nearest;
  const auto num = [&](uint64_t v) { out.push_back(fmt::format("{}", v)); };
  out.clear();
  out.push_back(j.chrom);
  num(j.start);
  num(j.end);
  out.emplace_back(1, j.strand);
  // Counts both ends of the junction: start 100 and end 199 give 100.
  num(j.end - j.start + 1);
  // The status is always "unassembled", and the merged_locus and merged_class cells are left
  // empty.
  out.emplace_back("unassembled");
  out.emplace_back();
  out.emplace_back();
  out.emplace_back(row.context.overlaps_gene ? "true" : "false");
  if (g != nullptr) {
    out.push_back(g->gene_id);
    out.push_back(g->gene_name);
    num(row.context.distance);
    out.push_back(gtf::strand_text(g->strand));
  } else {
    // Four empty cells stand in for the nearest-gene columns, so the later columns stay aligned.
    out.insert(out.end(), 4, std::string());
  }
  num(row.control_max);
  num(row.support_sum);
  num(row.n_detected);
  num(row.treat_sum);
  num(row.treat_n_detected);
  num(row.control_n_detected);
  out.emplace_back(row.cohort);
  for (const uint64_t n : row.counts)
    num(n);
}

Result<LeakSummary> leak_scan(const std::string &merged_gtf, std::string_view samples_json,
                              const std::string &out_tsv, std::string_view cfg_json) {
  auto cfg = binding::parse<LeakCfg>(cfg_json);
  if (!cfg)
    return fail(std::move(cfg.error()));
  auto doc = binding::parse<SamplesJson>(samples_json);
  if (!doc)
    return fail(std::move(doc.error()));
  const std::vector<SampleIn> &samples = doc->samples;
  {
    // The FASTA and its .fai are listed as inputs only when a FASTA is configured. The overwrite
    // check runs before anything is read or written.
    const std::string outputs[] = {out_tsv};
    std::vector<std::string> inputs{merged_gtf};
    if (!cfg->fasta.empty()) {
      inputs.push_back(cfg->fasta + ".fai");
      inputs.push_back(cfg->fasta);
    }
    for (const SampleIn &s : samples)
      paths::add_bam_inputs(inputs, s.bam);
    if (auto st = paths::refuse_outputs_over_inputs(outputs, inputs); !st)
      return fail(std::move(st.error()));
  }
  // An empty sheet writes a header-only table and returns an all-zero summary, without parsing the
  // GTF.
  if (samples.empty()) {
    const std::vector<std::string> header{"chrom"};
    if (auto st = table::write_tsv(out_tsv, header, {}); !st)
      return fail(std::move(st.error()));
    return LeakSummary{};
  }

  auto gtf = gtf::parse_gtf(merged_gtf);
  if (!gtf)
    return fail(std::move(gtf.error()));
  const AnnotatedIntrons annotated(*gtf);
  std::optional<fasta::FastaIndex> genome;
  if (!cfg->fasta.empty()) {
    auto opened = fasta::FastaIndex::open(cfg->fasta);
    if (!opened)
      return fail(std::move(opened.error()));
    genome.emplace(std::move(*opened));
  }

  // shared is null when no FASTA is configured; every census job receives the same index.
  const fasta::FastaIndex *shared = genome ? &*genome : nullptr;
  // The lambda captures samples, cfg and shared by reference. All three live in this frame until
  // read_samples returns.
  const std::function<Result<Census>(size_t, const bam::DecodePool &)> job =
      [&](size_t i, const bam::DecodePool &pool) {
        return census_one_sample(samples[i], *cfg, shared, &pool);
      };
  // leak_rows treats censuses[i] as the census of samples[i].
  auto censuses = sys_mem::read_samples<Census>(cfg->threads, samples, job);
  if (!censuses)
    return fail(std::move(censuses.error()));
  uint64_t dropped = 0;
  for (const Census &c : *censuses)
    dropped += c.dropped;

  const GeneIndex genes(gtf->genes);
  const std::vector<LeakRow> rows = leak_rows(*censuses, samples, *cfg, annotated, genes);

  // The last look at the interrupt flag: once writing starts, the table is written.
  if (auto go = interrupt::checkpoint(); !go)
    return fail(std::move(go.error()));
  // The header goes out when the writer is created, so a run with no kept rows still yields a
  // table with all column names.
  auto out = table::TsvWriter::create(out_tsv, leak_header(samples));
  if (!out)
    return fail(std::move(out.error()));
  std::vector<std::string> cells;
  for (const LeakRow &row : rows) {
    leak_cells(row, cells);
    if (auto st = out->row(std::span<const std::string>(cells)); !st)
      return fail(std::move(st.error()));
  }
  if (auto st = out->close(); !st)
    return fail(std::move(st.error()));
  // Reports the number of rows written and the total of each census's dropped count.
  return LeakSummary{rows.size(), dropped};
}

} // namespace voskel::leak
