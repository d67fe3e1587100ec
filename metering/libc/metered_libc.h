// The metered routines: the C library's bulk routines (copies, fills,
// comparisons, searches, string routines, qsort, bsearch) as plain loops
// compiled with the metering pass, under the names __zor_metered_<name>.
//
// Metered code does not call them by these names: the pass's escape-route
// check rewrites its calls of memcpy & co. (and the copy and fill
// intrinsics of run-time size) into calls of them. Each takes the same
// arguments and gives the same result as the C routine; the fortified
// forms (__memcpy_chk, ...) abort when the destination is too small, as
// the C library's do. Their fuel grows with the bytes they touch, a
// constant per word or byte as for any other loop of metered code.
#pragma once

#include <cstddef>

extern "C" {
#define ZOR_METERED(name) __attribute__((visibility("hidden"))) __zor_metered_##name

void* ZOR_METERED(memcpy)(void* dest, const void* src, size_t n);
void* ZOR_METERED(mempcpy)(void* dest, const void* src, size_t n);
void* ZOR_METERED(memmove)(void* dest, const void* src, size_t n);
void* ZOR_METERED(memset)(void* dest, int c, size_t n);
int ZOR_METERED(memcmp)(const void* a, const void* b, size_t n);
int ZOR_METERED(bcmp)(const void* a, const void* b, size_t n);
void* ZOR_METERED(memchr)(const void* s, int c, size_t n);
void* ZOR_METERED(memrchr)(const void* s, int c, size_t n);
size_t ZOR_METERED(strlen)(const char* s);
size_t ZOR_METERED(strnlen)(const char* s, size_t max);
int ZOR_METERED(strcmp)(const char* a, const char* b);
int ZOR_METERED(strncmp)(const char* a, const char* b, size_t n);
char* ZOR_METERED(strchr)(const char* s, int c);
char* ZOR_METERED(strrchr)(const char* s, int c);
char* ZOR_METERED(strstr)(const char* haystack, const char* needle);
char* ZOR_METERED(strcpy)(char* dest, const char* src);
char* ZOR_METERED(strncpy)(char* dest, const char* src, size_t n);
char* ZOR_METERED(stpcpy)(char* dest, const char* src);
char* ZOR_METERED(strcat)(char* dest, const char* src);
char* ZOR_METERED(strncat)(char* dest, const char* src, size_t n);
size_t ZOR_METERED(strspn)(const char* s, const char* accept);
size_t ZOR_METERED(strcspn)(const char* s, const char* reject);
wchar_t* ZOR_METERED(wmemcpy)(wchar_t* dest, const wchar_t* src, size_t n);
wchar_t* ZOR_METERED(wmemmove)(wchar_t* dest, const wchar_t* src, size_t n);
wchar_t* ZOR_METERED(wmemset)(wchar_t* dest, wchar_t c, size_t n);
int ZOR_METERED(wmemcmp)(const wchar_t* a, const wchar_t* b, size_t n);
wchar_t* ZOR_METERED(wmemchr)(const wchar_t* s, wchar_t c, size_t n);
size_t ZOR_METERED(wcslen)(const wchar_t* s);
void ZOR_METERED(qsort)(void* base, size_t count, size_t size,
                        int (*compare)(const void*, const void*));
void* ZOR_METERED(bsearch)(const void* key, const void* base, size_t count, size_t size,
                           int (*compare)(const void*, const void*));
void* ZOR_METERED(__memcpy_chk)(void* dest, const void* src, size_t n, size_t dest_size);
void* ZOR_METERED(__memmove_chk)(void* dest, const void* src, size_t n, size_t dest_size);
void* ZOR_METERED(__memset_chk)(void* dest, int c, size_t n, size_t dest_size);
void* ZOR_METERED(__mempcpy_chk)(void* dest, const void* src, size_t n, size_t dest_size);
char* ZOR_METERED(__strcpy_chk)(char* dest, const char* src, size_t dest_size);
char* ZOR_METERED(__stpcpy_chk)(char* dest, const char* src, size_t dest_size);
char* ZOR_METERED(__strncpy_chk)(char* dest, const char* src, size_t n, size_t dest_size);
char* ZOR_METERED(__strcat_chk)(char* dest, const char* src, size_t dest_size);
char* ZOR_METERED(__strncat_chk)(char* dest, const char* src, size_t n, size_t dest_size);

#undef ZOR_METERED
}  // extern "C"
