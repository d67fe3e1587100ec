// The entry points that describe statuses and versions, and the error
// report of a bad argument.
#include "simdevice/cublas/src/status.h"

#include <cstdio>

#include "simdevice/cublas/src/entry_points.h"

namespace simcublas {
namespace {

struct StatusText {
  cublasStatus_t status;
  const char* name;
  const char* text;
};

// The status numbers have gaps (1 is followed by 3, then 7), so a row is found by its status field
// and never by its index.
constexpr StatusText kStatuses[] = {
    {0, "CUBLAS_STATUS_SUCCESS", "success"},
    {1, "CUBLAS_STATUS_NOT_INITIALIZED", "the library was not initialized (no handle, or a destroyed one)"},
    {3, "CUBLAS_STATUS_ALLOC_FAILED", "the resource allocation failed"},
    {7, "CUBLAS_STATUS_INVALID_VALUE", "an invalid numeric value was used as an argument"},
    {8, "CUBLAS_STATUS_ARCH_MISMATCH", "an absent device architectural feature is required"},
    {11, "CUBLAS_STATUS_MAPPING_ERROR", "an access to GPU memory space failed"},
    {13, "CUBLAS_STATUS_EXECUTION_FAILED", "the GPU program failed to execute"},
    {14, "CUBLAS_STATUS_INTERNAL_ERROR", "an internal operation failed"},
    {15, "CUBLAS_STATUS_NOT_SUPPORTED", "the functionality requested is not supported"},
    {16, "CUBLAS_STATUS_LICENSE_ERROR", "the functionality requested requires some license"},
};

// Scans the table and gives null for a number without a row, such as 2; both callers test for that
// before they read a field.
const StatusText* find(cublasStatus_t status) {
  for (const StatusText& s : kStatuses)
    if (s.status == status) return &s;
  return nullptr;
}

}  // namespace

// The result is a string literal or a pointer to one from the table, so it stays valid for the
// whole process and must not be freed.
const char* status_name(cublasStatus_t status) {
  const StatusText* s = find(status);
  return s != nullptr ? s->name : "CUBLAS_STATUS_UNKNOWN";
}

const char* impl::cublasGetStatusName(cublasStatus_t status) { return status_name(status); }

const char* impl::cublasGetStatusString(cublasStatus_t status) {
  const StatusText* s = find(status);
  return s != nullptr ? s->text : "unknown error";
}

// The CUDA version this library stands in for: the driver's, 12.6.
size_t impl::cublasGetCudartVersion() { return 12060; }

// Reports on stderr and returns, without ending the process. A null name is replaced first,
// because printing null through %s is undefined.
void impl::cublasXerbla(const char* sr_name, int info) {
  std::fprintf(stderr, " ** On entry to %s parameter number %d had an illegal value\n",
               sr_name != nullptr ? sr_name : "(unknown)", info);
}

}  // namespace simcublas
