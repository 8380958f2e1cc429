// Data-parallel loop over a lazily started worker pool, and the thread-count setting.
// Each extension module compiles its own copy, so the two never share threads or settings.
#pragma once
#include <cstdint>
#include <functional>

namespace tavrin {

// Thread-count setting: 0 means automatic (physical cores, else hardware concurrency).
void set_num_threads(int n);
int get_num_threads();
int max_parallelism();

// Calls chunk(begin, end) on disjoint half-open ranges covering [0, n_items), on up to
// min(ceil(n_items / grain), max_parallelism()) threads, the caller included. Nested calls
// run inline. The first exception of a chunk stops unstarted chunks and is rethrown here.
// Chunk i goes to the same thread on every call while that thread keeps up (others take it
// when it does not), so a loop repeated over the same arrays finds them in that core's cache.
void parallel_for(int64_t n_items, int64_t grain,
                  const std::function<void(int64_t begin, int64_t end)>& chunk);

// Grain for loops over `total` batch x frame items whose per-item work is an FFT of n_fft:
// enough work per chunk to pay for the fork, at least four chunks per core, a multiple of 8.
inline int64_t chunk_grain(int n_fft, int64_t total) {
  constexpr int64_t kChunksPerCore = 4;
  constexpr int64_t kGroup = 8;
  const int64_t cores = max_parallelism();
  int64_t fan_grain = (total + kChunksPerCore * cores - 1) / (kChunksPerCore * cores);
  if (fan_grain < 1) fan_grain = 1;
  int64_t work_grain = 131072 / (n_fft > 0 ? n_fft : 1);
  if (work_grain < 1) work_grain = 1;
  const int64_t grain = work_grain < fan_grain ? work_grain : fan_grain;
  return (grain + kGroup - 1) / kGroup * kGroup;
}

namespace detail {
// Exposed for tests: the parsers behind the settings and the core count.
int parse_thread_env(const char* tavrin_num_threads, const char* omp_num_threads);
int physical_cores_from(const char* cpuinfo_path);
int hardware_threads();
}  // namespace detail

}  // namespace tavrin
