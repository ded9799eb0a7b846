#pragma once
// Transcript-like text for the generated stores: pronounceable words with a Zipf-like frequency
// (the first words of the vocabulary are common, the tail rare), so full-text queries can pick
// words of a known frequency.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

inline std::vector<std::string> make_vocabulary_of(std::mt19937_64& rng, std::size_t size = 5000) {
  const char* cons[] = {"b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w"};
  const char* vows[] = {"a", "e", "i", "o", "u", "ai", "ou"};
  std::uniform_int_distribution<int> c(0, 13), v(0, 6), syll(1, 4);
  std::vector<std::string> words;
  while (words.size() < size) {
    std::string w;
    for (int s = syll(rng); s > 0; --s) (w += cons[c(rng)]) += vows[v(rng)];
    words.push_back(w);
  }
  return words;
}

inline std::string make_sentence(const std::vector<std::string>& vocabulary, std::mt19937_64& rng,
                                 int words) {
  std::uniform_real_distribution<double> u(0, 1);
  std::string s;
  for (int i = 0; i < words; ++i) {
    const auto idx = static_cast<std::size_t>(std::pow(u(rng), 3.0) * vocabulary.size());
    if (i) s += ' ';
    s += vocabulary[std::min(idx, vocabulary.size() - 1)];
  }
  return s;
}
