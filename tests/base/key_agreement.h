// Checks that the binary keys of a set of records file and find exactly as their key texts do.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// For every two records: equal key texts exactly when equal binary keys, and equal binary keys
// hash alike. Returns the number of pairs of distinct positions that share a key.
template <typename R, typename TextFn, typename BinFn>
int CheckKeysAgree(const std::vector<R> &records, TextFn text, BinFn bin) {
  using K = decltype(bin(records[0]));
  std::vector<std::string> texts;
  std::vector<K> keys;
  for (const auto &r : records) {
    texts.push_back(text(r));
    keys.push_back(bin(r));
  }
  int shared = 0;
  for (std::size_t i = 0; i < records.size(); ++i)
    for (std::size_t j = 0; j < records.size(); ++j) {
      const bool textEqual = texts[i] == texts[j], binEqual = keys[i] == keys[j];
      if (textEqual != binEqual) {
        ADD_FAILURE() << "keys disagree: \"" << texts[i] << "\" vs \"" << texts[j] << "\"";
        return shared;
      }
      if (binEqual) {
        EXPECT_EQ(std::hash<K>{}(keys[i]), std::hash<K>{}(keys[j]));
        if (i != j) ++shared;
      }
    }
  return shared;
}
