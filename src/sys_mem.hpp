// The per-sample worker pool and the rule that sizes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "bam/inflate.hpp"
#include "error.hpp"
#include "fd.hpp"
#include "types.hpp"

namespace voskel::sys_mem {

// Processors available to the process (sched_getaffinity); 0 when the query fails.
uint64_t available_processors();

// The plan for `requested` workers (0 = automatic) and n samples on P processors.
types::ThreadPlan thread_plan(uint64_t requested, uint64_t n, uint64_t processors);

// Decompression threads to share among the readers of one call that reads n samples on the
// pool: the call's thread budget ("threads", or the plan's usable processors when 0) less its
// workers, so spare processors inflate blocks and a saturated budget decodes inline; at most
// kDecodePerWorker per worker.
inline constexpr uint64_t kDecodePerWorker = 4;
uint64_t decode_threads(uint64_t requested, uint64_t n, uint64_t processors);

// A call's decode pool on the machine's processors: the helpers it shares (decode_threads) for
// the readers open at once (the plan's workers), from one look at the processors.
bam::DecodePool decode_pool(uint64_t requested, uint64_t n);

// How a call's workers take its samples. With `sizes` (one per sample: the bytes of its BAM)
// the largest start first, so that a long sample does not run alone at the end while the other
// processors idle; otherwise (or when the sizes do not match the samples) in sample order.
// `idle`, when given, runs on the calling thread once for each worker that found no sample left,
// after that worker's thread has ended: its processor is free for the samples still being read.
struct JobPlan {
  std::vector<uint64_t> sizes;
  std::function<void()> idle;
};

// Runs job(i) for i in [0, n), at most W at once (W from thread_plan with the machine's
// processors), in the order of `plan`, and returns the results in sample order. The error of
// the lowest-numbered failing sample wins, returned only after every started job has ended; a
// job that throws fails with "BAM worker panicked". n = 0 creates no thread. Workers see the
// caller's interrupt flag; after an interrupt, samples not yet started end with the interrupt
// error.
template <class T>
Result<std::vector<T>> run_bam_jobs(uint64_t requested, size_t n,
                                    const std::function<Result<T>(size_t)> &job,
                                    const JobPlan &plan = {});

// The same on a given processor count instead of the machine's.
template <class T>
Result<std::vector<T>> run_bam_jobs(uint64_t requested, size_t n,
                                    const std::function<Result<T>(size_t)> &job,
                                    uint64_t processors, const JobPlan &plan = {});

// The bytes of each sample's BAM (0 where it cannot be looked at), for a plan's `sizes`.
template <class Samples> std::vector<uint64_t> bam_sizes(const Samples &samples) {
  std::vector<uint64_t> sizes;
  sizes.reserve(samples.size());
  for (const auto &s : samples) {
    const auto st = fd::status(s.bam);
    sizes.push_back(st && st->st_size > 0 ? static_cast<uint64_t>(st->st_size) : 0);
  }
  return sizes;
}

// Reads a call's samples: job(i, pool) for each as run_bam_jobs runs it, every reader drawing
// on the call's one decode pool (decode_pool). The largest BAMs start first, and a worker that
// finds no sample left gives its thread to the readers still running.
template <class T, class Samples>
Result<std::vector<T>>
read_samples(uint64_t requested, const Samples &samples,
             const std::function<Result<T>(size_t, const bam::DecodePool &)> &job) {
  const bam::DecodePool pool = decode_pool(requested, samples.size());
  const std::function<Result<T>(size_t)> one = [&](size_t i) { return job(i, pool); };
  return run_bam_jobs<T>(requested, samples.size(), one,
                         JobPlan{bam_sizes(samples), [&] { pool.donate(); }});
}

} // namespace voskel::sys_mem

#include "sys_mem_impl.hpp" // the template's definition
