// Workload: text processing with std::string: a text of SIZE words is
// split at spaces into a vector of strings, each word is lowercased, and
// the words are counted by their first letter and by length.
#include <string>
#include <vector>

#include "harness.h"

namespace {

std::string make_text(uint64_t words, BenchRandom& random) {
  std::string text;
  for (uint64_t w = 0; w < words; ++w) {
    const uint32_t length = 1 + random.next() % 12;
    for (uint32_t i = 0; i < length; ++i) {
      const uint32_t r = random.next();
      text += static_cast<char>((r & 0x100 ? 'A' : 'a') + r % 26);
    }
    text += ' ';
  }
  return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) words.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return words;
}

void lowercase(std::string& word) {
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

extern "C" uint64_t run_workload(uint64_t size) {
  BenchRandom random(5);
  const std::string text = make_text(size, random);
  std::vector<std::string> words = split(text, ' ');
  uint64_t by_letter[26] = {};
  uint64_t by_length[16] = {};
  for (std::string& word : words) {
    lowercase(word);
    ++by_letter[word[0] - 'a'];
    ++by_length[word.size() & 15];
  }
  uint64_t checksum = words.size();
  for (uint64_t count : by_letter) checksum = checksum * 31 + count;
  for (uint64_t count : by_length) checksum = checksum * 31 + count;
  return checksum;
}
