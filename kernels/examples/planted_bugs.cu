// The example kernels with the classic mistake of each planted, for the
// checking mode's tests: each kernel below is the example of the same file
// with one change, which a real GPU would mostly hide (a stale or torn
// value, a read of whatever lies past the buffer, a hang or undefined
// behaviour at the barrier).
#include "kernels/examples/bitonic_sort.cu"
#include "kernels/examples/block_reduce.cu"
#include "kernels/examples/histogram.cu"
#include "kernels/examples/knn_topk.cu"
#include "kernels/examples/sgemm_tiled.cu"

// The barrier after each tile removed: the next tile's loads race with the
// other threads' reads of the current tile.
extern "C" __global__ void sgemm_tiled_no_second_barrier(const float* a, const float* b, float* c, uint32_t m,
                                                         uint32_t n, uint32_t k) {
  sgemm_tiled_block<false>(a, b, c, m, n, k);
}

// The barrier between the warp sums and their reduction inside `if (warp
// == 0)`: the other warps leave the block while warp 0 waits.
extern "C" __global__ void block_reduce_barrier_in_branch(const float* in, uint32_t n, float* partial) {
  block_reduce_block<true>(in, n, partial);
}

// The counting loop runs to i <= n: one byte past the end of the input.
extern "C" __global__ void histogram_u8_one_past_end(const uint8_t* data, uint32_t n, uint32_t* hist) {
  histogram_block<true>(data, n, hist);
}

// The barrier after each compare-and-swap step removed: partners of the
// next step read elements the current step is writing.
extern "C" __global__ void bitonic_sort_no_barrier(uint32_t* keys, uint32_t total) {
  bitonic_sort_block<false>(keys, total);
}

// The scan runs to j <= database_count: one vector past the end.
extern "C" __global__ void knn_topk_one_past_end(const float* queries, const float* database,
                                                 uint32_t database_count, uint32_t dims, uint32_t k,
                                                 uint32_t* out_index, float* out_dist) {
  knn_topk_block<true>(queries, database, database_count, dims, k, out_index, out_dist);
}
