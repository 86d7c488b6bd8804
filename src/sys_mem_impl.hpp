// Definition of run_bam_jobs; included by sys_mem.hpp only.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "interrupt.hpp"

namespace voskel::sys_mem {

template <class T>
Result<std::vector<T>> run_bam_jobs(uint64_t requested, size_t n,
                                    const std::function<Result<T>(size_t)> &job,
                                    uint64_t processors, const JobPlan &plan) {
  if (n == 0)
    return std::vector<T>{};
  const uint64_t limit = std::max<uint64_t>(thread_plan(requested, n, processors).bam_workers, 1);

  // W workers take the samples one by one in the plan's order, so every sample runs, never more
  // than W at once, and each slot is written by exactly one worker and read only after the
  // joins.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  if (plan.sizes.size() == n)
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return plan.sizes[a] > plan.sizes[b]; });
  std::vector<std::optional<Result<T>>> slots(n);
  std::atomic<size_t> next{0};
  // Workers carry the caller's interrupt flag; once it is raised, the samples not yet started
  // end with the interrupt instead of running.
  const interrupt::Flag *flag = interrupt::current();
  // A worker that finds no sample left says so and ends; the call's thread joins it and only
  // then gives its place to the readers still running (plan.idle), so that a helper started in
  // its place never runs beside the worker's own thread while that thread is still exiting.
  std::mutex done_m;
  bam::detail::CondVar done_cv;
  std::vector<size_t> done; // workers that have ended and are not joined yet
  done.reserve(limit);
  auto work = [&](size_t w) {
    interrupt::Scope scope(flag);
    for (size_t k = next.fetch_add(1); k < n; k = next.fetch_add(1)) {
      const size_t i = order[k];
      if (auto go = interrupt::checkpoint(); !go) {
        slots[i].emplace(fail(std::move(go.error())));
        continue;
      }
      try {
        slots[i].emplace(job(i));
      } catch (...) {
        slots[i].emplace(fail_msg("BAM worker panicked"));
      }
    }
    std::lock_guard lk(done_m);
    done.push_back(w);
    done_cv.notify_all();
  };

  std::optional<CoreError> spawn_error;
  {
    std::vector<std::jthread> workers;
    workers.reserve(limit);
    for (uint64_t w = 0; w < limit; ++w) {
      try {
        workers.emplace_back(work, static_cast<size_t>(w));
      } catch (const std::system_error &e) {
        // The workers already running take over the remaining samples.
        if (workers.empty())
          spawn_error = CoreError::message(fmt::format("cannot start BAM worker: {}", e.what()));
        break;
      }
    }
    if (plan.idle) {
      std::unique_lock lk(done_m);
      for (size_t joined = 0; joined < workers.size();) {
        done_cv.wait(lk, [&] { return !done.empty(); });
        const size_t w = done.back();
        done.pop_back();
        lk.unlock();
        workers[w].join();
        ++joined;
        plan.idle();
        lk.lock();
      }
    }
  } // joins every worker not joined above
  if (spawn_error)
    return fail(std::move(*spawn_error));

  std::vector<T> results;
  results.reserve(n);
  for (auto &slot : slots) {
    if (!slot->has_value())
      return fail(std::move(slot->error()));
    results.push_back(std::move(**slot));
  }
  return results;
}

template <class T>
Result<std::vector<T>> run_bam_jobs(uint64_t requested, size_t n,
                                    const std::function<Result<T>(size_t)> &job,
                                    const JobPlan &plan) {
  return run_bam_jobs<T>(requested, n, job, available_processors(), plan);
}

} // namespace voskel::sys_mem
