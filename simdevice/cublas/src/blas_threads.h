// The threads of the BLAS that computes the simulated cuBLAS's work.
//
// The BLAS runs inside the device's stream workers, so by default it gets
// as many threads as the device has launch workers: ZOR_SIMDEVICE_THREADS
// when it holds a whole number, else the machine's hardware concurrency,
// at most 64. A thread count the BLAS's own environment variables give
// (OPENBLAS_NUM_THREADS, GOTO_NUM_THREADS, OMP_NUM_THREADS) is left alone.
#pragma once

namespace simcublas {

// Sets the BLAS's thread count once per process (later calls do nothing).
void configure_blas_threads();

}  // namespace simcublas
