// Tile engine: V rows of one length side by side (V = 16 floats or 8 doubles), split into
// real and imaginary arrays with element k of lane v at k*V + v, transformed together by a
// Stockham mixed-radix schedule. The general path for lengths the row engine does not take.
#pragma once
#include <algorithm>
#include <atomic>
#include <complex>
#include <cstdint>
#include <vector>

#include "cpu/fft/pool.h"

namespace tavrin::cpu_engine {

using cd = std::complex<double>;

// ---- non-temporal output stores ----------------------------------------------------------
// Size hint left by the last transform that decides it; TAVRIN_NT overrides it for good.
std::atomic<bool>& nt_hint();
bool nt_stores_on();
void nt_store8(std::complex<float>* dst, float re, float im);

// ---- gather / scatter ---------------------------------------------------------------------
// Rows row0 .. row0+nv-1 of a row-major batch into lanes 0..nv-1; lanes >= nv repeat the
// last row.
void tile_in(const std::complex<float>* x, int64_t row0, int nv, int n, float* ar, float* ai);
void tile_in(const std::complex<double>* x, int64_t row0, int nv, int n, double* ar, double* ai);
// Lanes 0..nv-1 times scale to rows row0.. of y; no other row is touched.
void tile_out(const float* rr, const float* ri, std::complex<float>* y, int64_t row0, int nv,
              int n, float scale);
void tile_out(const double* rr, const double* ri, std::complex<double>* y, int64_t row0, int nv,
              int n, double scale);

// The same for rows given by pointer (interleaved complex, nk values each): tile_in_rows
// reads all V rows; tile_out_rows writes rows[0..nv-1] with plain stores.
void tile_in_rows(const float* const* rows, size_t nk, float* ar, float* ai);
void tile_in_rows(const double* const* rows, size_t nk, double* ar, double* ai);
void tile_out_rows(const float* rr, const float* ri, float* const* rows, int nv, size_t nk,
                   float scale);
void tile_out_rows(const double* rr, const double* ri, double* const* rows, int nv, size_t nk,
                   double scale);
// Real rows: value k of rows[v] to dst[k*V + v] for all V lanes, and lanes 0..nv-1 of src
// times scale back to rows.
void lanes_in(const float* const* rows, size_t nk, float* dst);
void lanes_in(const double* const* rows, size_t nk, double* dst);
void lanes_out(const float* src, float* const* rows, int nv, size_t nk, float scale);
void lanes_out(const double* src, double* const* rows, int nv, size_t nk, double scale);

// ---- schedule and transform -----------------------------------------------------------------
std::vector<int> factorize_cpu(int n);

// Unscaled transform of the lanes in tile a; returns 0 when the result is in (ar, ai), 1 when
// it is in (br, bi). twn is twiddle_cache(n): the passes read a copy of it in T, built from it
// once per length and direction.
template <class T, int V>
int tile_fft(T* ar, T* ai, T* br, T* bi, int n, const std::vector<int>& sched, const cd* twn,
             bool inverse, std::vector<T>& prime_scratch);

// Builds every table the schedule's prime passes read, so that jobs only look them up.
template <class T>
void prepare_schedule(const std::vector<int>& sched, bool inverse);

// ---- per-thread scratch ---------------------------------------------------------------------
template <class T>
struct TileScratch {
  std::vector<T> buf;
  std::vector<T> prime;
  // The scratch starts on a 4 KiB boundary. Where the heap happened to place it decided
  // how its rows' low address bits met the batch's rows and the twiddle tables (4K aliasing
  // between loads and stores), and some lengths ran 15-20 % slower in one process than in
  // the next; on a page boundary the layout is the same in every process.
  T* grow(size_t elems) {
    constexpr size_t kPage = 4096 / sizeof(T);
    if (buf.size() < elems + kPage) buf.resize(elems + kPage);
    const size_t mis = reinterpret_cast<uintptr_t>(buf.data()) / sizeof(T) % kPage;
    return buf.data() + (kPage - mis) % kPage;
  }
  ~TileScratch() {
    std::vector<T>().swap(prime);
    std::vector<T>().swap(buf);
  }
};

template <class T>
TileScratch<T>& tile_scratch() {
  thread_local TileScratch<T> s;
  return s;
}

// The tile pair of one job for length m, carved from the calling thread's scratch.
template <class T>
struct TileJob {
  static constexpr int V = sizeof(T) == 4 ? 16 : 8;
  T *ar, *ai, *br, *bi;
  std::vector<T>* prime;
  explicit TileJob(size_t m) {
    TileScratch<T>& ts = tile_scratch<T>();
    ar = ts.grow(4 * V * m);
    ai = ar + V * m;
    br = ai + V * m;
    bi = br + V * m;
    prime = &ts.prime;
  }
  struct Result {
    const T* re;
    const T* im;
  };
  // Transforms the lanes of tile a; returns the arrays holding the result.
  Result fft(int n, const std::vector<int>& sched, const cd* tw, bool inverse) {
    const int cur = tile_fft<T, V>(ar, ai, br, bi, n, sched, tw, inverse, *prime);
    return cur ? Result{br, bi} : Result{ar, ai};
  }
};

// Calls fn(i, s) for every i in [0, items), at most per_job items to an engine-pool job
// (Pool::run_items), s being `vals` values of T from the running thread's scratch.
template <class T, class F>
void for_items(int64_t items, int64_t per_job, size_t vals, F&& fn) {
  Pool::get().run_items(items, per_job, [&](int64_t i0, int64_t i1) {
    T* s = tile_scratch<T>().grow(vals);
    for (int64_t i = i0; i < i1; ++i) fn(i, s);
  });
}

// ---- prime radices ---------------------------------------------------------------------------
inline int largest_prime_factor(int n) {
  int64_t m = n;
  int64_t last = 1;
  for (int64_t d = 2; d * d <= m; ++d) {
    if (m % d == 0) {
      last = d;
      while (m % d == 0) m /= d;
    }
  }
  return static_cast<int>(m > 1 ? m : last);
}

inline bool rader_ok(int p) {
  return p >= 3 && largest_prime_factor(p) == p && largest_prime_factor(p - 1) <= 13;
}

template <class T>
struct PrimeTab {
  int half = 0;
  std::vector<T> c;  // cos(2*pi*((k*m) mod p)/p) at (k-1)*half + (m-1)
  std::vector<T> s;
};

template <class T>
struct RaderPlan {
  int p = 0;
  int L = 0;
  std::vector<int> perm_in;   // g^q mod p
  std::vector<int> perm_out;  // g^(-s) mod p
  std::vector<int> sched;     // inner schedule of length L
  std::vector<T> bhat_re;     // forward DFT of the chirp kernel
  std::vector<T> bhat_im;
};

template <class T>
const PrimeTab<T>& prime_tab(int r);
template <class T>
const RaderPlan<T>& rader_plan(int p, bool inverse);
int primitive_root(int p);

// Rader's reindexing of a prime p by the generator g = primitive_root(p), for q < p - 1:
// perm_in[q] = g^q and perm_out[q] = g^-q (mod p), and kernel[q] = w^perm_out[q] in double,
// w = exp(-2*pi*i/p) (exp(+2*pi*i/p) inverse).
struct RaderIndex {
  std::vector<int> perm_in, perm_out;
  std::vector<cd> kernel;
};
RaderIndex rader_index(int p, bool inverse);

}  // namespace tavrin::cpu_engine
