/*
 * Scans the input once, copying well-formed sequences unchanged and writing U+FFFD for each
 * malformed stretch; validity is then judged by comparing that result with the input.
 */
#include "support/utf8_lossy.h"

#include <cstdint>

namespace zor {

namespace {

// Appends the UTF-8 form of code point `cp`.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
  while (i < in.size()) {
    uint8_t b0 = byte(i);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    size_t need = 0;
    // Bounds for the second byte only. Raising lo for E0 and F0 shuts out overlong forms; lowering
    // hi keeps ED below the surrogates and F4 within U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= in.size()) break;
      uint8_t b = byte(i + k);
      uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == need + 1) {
      out.append(in.substr(i, need + 1));
      i += need + 1;
    } else {
      // k counts the lead plus the accepted continuation bytes, so the byte that failed is read
      // again: E2 82 41 gives one U+FFFD, skips 2, then copies 41.
      append_utf8(out, 0xFFFD);
      i += k;
    }
  }
  return out;
}

// A U+FFFD already encoded in the input is copied as is and still counts as valid.
bool is_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

}  // namespace zor
