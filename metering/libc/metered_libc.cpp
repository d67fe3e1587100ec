// Built with -fno-builtin and the metering pass: every loop here is charged
// per iteration like any other metered loop. Copies, fills and comparisons
// go a word (8 bytes) at a time, with constant-size 8-byte moves that the
// code generator turns into single loads and stores; the rest byte by byte.
#include "metering/libc/metered_libc.h"

#include <cstdint>
#include <cstdlib>

namespace {

using Byte = unsigned char;
constexpr size_t kWord = sizeof(uint64_t);

// Going through a constant-size memcpy lets `p` have any alignment and point into an object of any
// type, which a cast to uint64_t* would not allow.
uint64_t load_word(const Byte* p) {
  uint64_t w;
  __builtin_memcpy(&w, p, kWord);
  return w;
}

void store_word(Byte* p, uint64_t w) { __builtin_memcpy(p, &w, kWord); }

// Fits disjoint ranges, or a destination below the source: a store then only overwrites source
// bytes already loaded. With n = 11, one word moves bytes 0 to 7 and the second loop moves bytes
// 8, 9 and 10.
void copy_forward(Byte* d, const Byte* s, size_t n) {
  size_t i = 0;
  for (; i + kWord <= n; i += kWord) store_word(d + i, load_word(s + i));
  for (; i < n; ++i) d[i] = s[i];
}

// Mirror of copy_forward for a destination overlapping the source from above. With n = 11, the
// word at bytes 3 to 10 moves first, then bytes 2, 1 and 0, so no source byte is overwritten
// before it is read.
void copy_backward(Byte* d, const Byte* s, size_t n) {
  size_t i = n;
  for (; i >= kWord; i -= kWord) store_word(d + i - kWord, load_word(s + i - kWord));
  for (; i > 0; --i) d[i - 1] = s[i - 1];
}

// Words are tested for equality only, since their integer order on a little-endian machine is not
// the order of their bytes. The first unequal word stops the word loop, and the byte loop finds
// the deciding byte within it.
int compare_bytes(const Byte* a, const Byte* b, size_t n) {
  size_t i = 0;
  while (i + kWord <= n && load_word(a + i) == load_word(b + i)) i += kWord;
  for (; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

template <typename Char>
size_t length(const Char* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// The set's terminator is not a member, so a NUL in `c` gives false.
bool in_set(Byte c, const char* set) {
  for (; *set != '\0'; ++set) {
    if (static_cast<Byte>(*set) == c) return true;
  }
  return false;
}

void swap_elements(Byte* a, Byte* b, size_t size) {
  size_t i = 0;
  for (; i + kWord <= size; i += kWord) {
    const uint64_t w = load_word(a + i);
    store_word(a + i, load_word(b + i));
    store_word(b + i, w);
  }
  for (; i < size; ++i) {
    const Byte t = a[i];
    a[i] = b[i];
    b[i] = t;
  }
}

// Moves element `root` of the heap of `count` elements down to its place.
void sift_down(Byte* base, size_t root, size_t count, size_t size,
               int (*compare)(const void*, const void*)) {
  for (;;) {
    size_t child = 2 * root + 1;
    if (child >= count) return;
    if (child + 1 < count && compare(base + child * size, base + (child + 1) * size) < 0) {
      ++child;
    }
    if (compare(base + root * size, base + child * size) >= 0) return;
    swap_elements(base + root * size, base + child * size, size);
    root = child;
  }
}

// Needs count >= 1, as `count - 1` would wrap at zero; introsort calls it only with more than
// kInsertionSortBelow elements.
void heapsort(Byte* base, size_t count, size_t size, int (*compare)(const void*, const void*)) {
  // Start at the last element that has a child and work back, so both subtrees are heaps before
  // their root is sifted. For 20 elements that is index 9, whose only child is 19.
  for (size_t root = count / 2; root > 0; --root) sift_down(base, root - 1, count, size, compare);
  for (size_t end = count - 1; end > 0; --end) {
    // The root is the largest remaining element: it goes to its final place at `end`, and the heap
    // shrinks to the `end` elements before it.
    swap_elements(base, base + end * size, size);
    sift_down(base, 0, end, size, compare);
  }
}

void insertion_sort(Byte* base, size_t count, size_t size,
                    int (*compare)(const void*, const void*)) {
  for (size_t i = 1; i < count; ++i) {
    // Adjacent swaps need no buffer for an element of unknown size. Equal elements are not
    // swapped.
    for (size_t j = i; j > 0 && compare(base + (j - 1) * size, base + j * size) > 0; --j) {
      swap_elements(base + (j - 1) * size, base + j * size, size);
    }
  }
}

constexpr size_t kInsertionSortBelow = 16;

// Introsort: quicksort on the median of three, insertion sort for short
// ranges, heapsort once the depth passes 2 log2(n), so O(n log n)
// comparisons whatever the input. Recurses into the smaller side only.
void introsort(Byte* base, size_t count, size_t size, int (*compare)(const void*, const void*),
               unsigned depth) {
  while (count > kInsertionSortBelow) {
    if (depth == 0) {
      heapsort(base, count, size, compare);
      return;
    }
    --depth;
    Byte* first = base;
    Byte* middle = base + (count / 2) * size;
    Byte* last = base + (count - 1) * size;
    // Order first <= middle <= last; the middle is the pivot, kept at first.
    if (compare(middle, first) < 0) swap_elements(middle, first, size);
    if (compare(last, middle) < 0) {
      swap_elements(last, middle, size);
      if (compare(middle, first) < 0) swap_elements(middle, first, size);
    }
    // The pivot stays at `first` during the whole partition, since i starts at 1 and j only swaps
    // while above i. Comparisons can therefore use its address.
    swap_elements(first, middle, size);
    // Hoare partition around the pivot at first.
    size_t i = 0, j = count;
    for (;;) {
      // Both scans stop at elements equal to the pivot, which keeps the split even on repeated
      // keys: 20 equal elements end with j = 10, giving sides of 10 and 9. The upward scan needs
      // its bound; the downward one stops at the pivot itself, given a consistent `compare`.
      do ++i; while (i < count && compare(base + i * size, first) < 0);
      do --j; while (compare(first, base + j * size) < 0);
      if (i >= j) break;
      swap_elements(base + i * size, base + j * size, size);
    }
    // Element j is not above the pivot, so it may go to the front, and the pivot lands in its
    // final place. Neither side includes it, so each pass shrinks the range.
    swap_elements(first, base + j * size, size);
    // [0, j) <= pivot at j <= (j, count)
    const size_t left = j, right = count - j - 1;
    // The larger side is handled by the loop, so each nested call has less than half of the range
    // and the stack depth stays logarithmic.
    if (left < right) {
      introsort(base, left, size, compare, depth);
      base += (j + 1) * size;
      count = right;
    } else {
      introsort(base + (j + 1) * size, right, size, compare, depth);
      count = left;
    }
  }
  insertion_sort(base, count, size, compare);
}

// An exact fit passes. The callers check before they write, so an abort leaves the destination
// untouched.
void check_size(size_t needed, size_t dest_size) {
  if (needed > dest_size) std::abort();
}

}  // namespace

extern "C" {

void* __zor_metered_memcpy(void* dest, const void* src, size_t n) {
  copy_forward(static_cast<Byte*>(dest), static_cast<const Byte*>(src), n);
  return dest;
}

void* __zor_metered_mempcpy(void* dest, const void* src, size_t n) {
  copy_forward(static_cast<Byte*>(dest), static_cast<const Byte*>(src), n);
  return static_cast<Byte*>(dest) + n;
}

void* __zor_metered_memmove(void* dest, const void* src, size_t n) {
  auto* d = static_cast<Byte*>(dest);
  const auto* s = static_cast<const Byte*>(src);
  // Overlapping with the destination above the source: copy from the end.
  if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) < n) {
    copy_backward(d, s, n);
  } else {
    copy_forward(d, s, n);
  }
  return dest;
}

void* __zor_metered_memset(void* dest, int c, size_t n) {
  auto* d = static_cast<Byte*>(dest);
  // The multiplication repeats the low byte of `c` in all eight bytes: 0x1AB is cut to 0xAB and
  // gives 0xABABABABABABABAB.
  const uint64_t word = uint64_t{0x0101010101010101} * static_cast<Byte>(c);
  size_t i = 0;
  for (; i + kWord <= n; i += kWord) store_word(d + i, word);
  for (; i < n; ++i) d[i] = static_cast<Byte>(c);
  return dest;
}

int __zor_metered_memcmp(const void* a, const void* b, size_t n) {
  return compare_bytes(static_cast<const Byte*>(a), static_cast<const Byte*>(b), n);
}

int __zor_metered_bcmp(const void* a, const void* b, size_t n) {
  return compare_bytes(static_cast<const Byte*>(a), static_cast<const Byte*>(b), n);
}

void* __zor_metered_memchr(const void* s, int c, size_t n) {
  const auto* p = static_cast<const Byte*>(s);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == static_cast<Byte>(c)) return const_cast<Byte*>(p + i);
  }
  return nullptr;
}

void* __zor_metered_memrchr(const void* s, int c, size_t n) {
  const auto* p = static_cast<const Byte*>(s);
  // `i` is one more than the index tested, so the unsigned counter can reach zero without
  // wrapping.
  for (size_t i = n; i > 0; --i) {
    if (p[i - 1] == static_cast<Byte>(c)) return const_cast<Byte*>(p + i - 1);
  }
  return nullptr;
}

size_t __zor_metered_strlen(const char* s) { return length(s); }

// The bound is tested before the character, so s[max] is never read and the string may lack a
// terminator.
size_t __zor_metered_strnlen(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != '\0') ++n;
  return n;
}

int __zor_metered_strcmp(const char* a, const char* b) {
  // Testing only a's terminator is enough: if `b` ends first, its NUL differs from a[i] and stops
  // the loop.
  size_t i = 0;
  while (a[i] != '\0' && a[i] == b[i]) ++i;
  return static_cast<int>(static_cast<Byte>(a[i])) - static_cast<int>(static_cast<Byte>(b[i]));
}

int __zor_metered_strncmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Byte x = static_cast<Byte>(a[i]);
    const Byte y = static_cast<Byte>(b[i]);
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
    if (x == 0) return 0;
  }
  return 0;
}

char* __zor_metered_strchr(const char* s, int c) {
  for (;; ++s) {
    // The match is tested before the end, so searching for NUL returns the terminator's address.
    if (*s == static_cast<char>(c)) return const_cast<char*>(s);
    if (*s == '\0') return nullptr;
  }
}

char* __zor_metered_strrchr(const char* s, int c) {
  const char* found = nullptr;
  for (;; ++s) {
    if (*s == static_cast<char>(c)) found = s;
    if (*s == '\0') return const_cast<char*>(found);
  }
}

char* __zor_metered_strstr(const char* haystack, const char* needle) {
  const size_t n = length(needle);
  if (n == 0) return const_cast<char*>(haystack);
  // Tries each start in turn, so the work can grow with the product of the two lengths. strncmp
  // stops at the haystack's terminator, so a needle longer than the remainder reads nothing beyond
  // it.
  for (; *haystack != '\0'; ++haystack) {
    if (__zor_metered_strncmp(haystack, needle, n) == 0) return const_cast<char*>(haystack);
  }
  return nullptr;
}

char* __zor_metered_strcpy(char* dest, const char* src) {
  copy_forward(reinterpret_cast<Byte*>(dest), reinterpret_cast<const Byte*>(src),
               length(src) + 1);
  return dest;
}

char* __zor_metered_stpcpy(char* dest, const char* src) {
  const size_t n = length(src);
  copy_forward(reinterpret_cast<Byte*>(dest), reinterpret_cast<const Byte*>(src), n + 1);
  return dest + n;
}

char* __zor_metered_strncpy(char* dest, const char* src, size_t n) {
  const size_t copied = __zor_metered_strnlen(src, n);
  copy_forward(reinterpret_cast<Byte*>(dest), reinterpret_cast<const Byte*>(src), copied);
  // The rest of the n bytes is zeroed: "abc" with n = 8 copies 3 and clears 5. If `src` has n or
  // more characters, nothing is cleared and the result has no terminator.
  __zor_metered_memset(dest + copied, 0, n - copied);
  return dest;
}

char* __zor_metered_strcat(char* dest, const char* src) {
  __zor_metered_strcpy(dest + length(dest), src);
  return dest;
}

// `n` limits the characters taken from `src`, not the size of `dest`; the terminator comes on top,
// so up to n + 1 bytes are written at `end`.
char* __zor_metered_strncat(char* dest, const char* src, size_t n) {
  char* end = dest + length(dest);
  const size_t copied = __zor_metered_strnlen(src, n);
  copy_forward(reinterpret_cast<Byte*>(end), reinterpret_cast<const Byte*>(src), copied);
  end[copied] = '\0';
  return dest;
}

size_t __zor_metered_strspn(const char* s, const char* accept) {
  size_t n = 0;
  while (s[n] != '\0' && in_set(static_cast<Byte>(s[n]), accept)) ++n;
  return n;
}

size_t __zor_metered_strcspn(const char* s, const char* reject) {
  size_t n = 0;
  while (s[n] != '\0' && !in_set(static_cast<Byte>(s[n]), reject)) ++n;
  return n;
}

wchar_t* __zor_metered_wmemcpy(wchar_t* dest, const wchar_t* src, size_t n) {
  __zor_metered_memcpy(dest, src, n * sizeof(wchar_t));
  return dest;
}

wchar_t* __zor_metered_wmemmove(wchar_t* dest, const wchar_t* src, size_t n) {
  __zor_metered_memmove(dest, src, n * sizeof(wchar_t));
  return dest;
}

wchar_t* __zor_metered_wmemset(wchar_t* dest, wchar_t c, size_t n) {
  for (size_t i = 0; i < n; ++i) dest[i] = c;
  return dest;
}

int __zor_metered_wmemcmp(const wchar_t* a, const wchar_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Elements compare as wchar_t values, so the byte comparison of memcmp cannot stand in here.
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

wchar_t* __zor_metered_wmemchr(const wchar_t* s, wchar_t c, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == c) return const_cast<wchar_t*>(s + i);
  }
  return nullptr;
}

size_t __zor_metered_wcslen(const wchar_t* s) { return length(s); }

void __zor_metered_qsort(void* base, size_t count, size_t size,
                         int (*compare)(const void*, const void*)) {
  if (count < 2 || size == 0) return;
  unsigned depth = 0;
  // Two levels per halving: 1000 elements halve 9 times before reaching 1, so depth is 18.
  for (size_t n = count; n > 1; n /= 2) depth += 2;
  introsort(static_cast<Byte*>(base), count, size, compare, depth);
}

void* __zor_metered_bsearch(const void* key, const void* base, size_t count, size_t size,
                            int (*compare)(const void*, const void*)) {
  const auto* b = static_cast<const Byte*>(base);
  size_t low = 0;
  size_t high = count;
  // The key, if present, lies in [low, high). With 5 elements the first probe is index 2; a
  // greater key makes low 3 and the next probe 4. Among equal elements, whichever is probed first
  // is returned.
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const int order = compare(key, b + middle * size);
    if (order == 0) return const_cast<Byte*>(b + middle * size);
    if (order < 0) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return nullptr;
}

void* __zor_metered___memcpy_chk(void* dest, const void* src, size_t n, size_t dest_size) {
  check_size(n, dest_size);
  return __zor_metered_memcpy(dest, src, n);
}

void* __zor_metered___memmove_chk(void* dest, const void* src, size_t n, size_t dest_size) {
  check_size(n, dest_size);
  return __zor_metered_memmove(dest, src, n);
}

void* __zor_metered___memset_chk(void* dest, int c, size_t n, size_t dest_size) {
  check_size(n, dest_size);
  return __zor_metered_memset(dest, c, n);
}

void* __zor_metered___mempcpy_chk(void* dest, const void* src, size_t n, size_t dest_size) {
  check_size(n, dest_size);
  return __zor_metered_mempcpy(dest, src, n);
}

char* __zor_metered___strcpy_chk(char* dest, const char* src, size_t dest_size) {
  check_size(length(src) + 1, dest_size);
  return __zor_metered_strcpy(dest, src);
}

char* __zor_metered___stpcpy_chk(char* dest, const char* src, size_t dest_size) {
  check_size(length(src) + 1, dest_size);
  return __zor_metered_stpcpy(dest, src);
}

// The check uses `n` rather than the source's length, because the padding makes strncpy write all
// n bytes.
char* __zor_metered___strncpy_chk(char* dest, const char* src, size_t n, size_t dest_size) {
  check_size(n, dest_size);
  return __zor_metered_strncpy(dest, src, n);
}

char* __zor_metered___strcat_chk(char* dest, const char* src, size_t dest_size) {
  check_size(length(dest) + length(src) + 1, dest_size);
  return __zor_metered_strcat(dest, src);
}

char* __zor_metered___strncat_chk(char* dest, const char* src, size_t n, size_t dest_size) {
  // Counts the text already there, the characters to be added and the terminator: "ab" plus at
  // most 3 of "cdef" needs 2 + 3 + 1 = 6 bytes.
  check_size(length(dest) + __zor_metered_strnlen(src, n) + 1, dest_size);
  return __zor_metered_strncat(dest, src, n);
}

}  // extern "C"
