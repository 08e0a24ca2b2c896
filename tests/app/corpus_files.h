// The files of the capture corpus beside the clone, for the tests that run every capture.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

// Every regular file under Corpus that Keep accepts (all when Keep is empty), sorted by path;
// none when Corpus is not a directory.
inline std::vector<std::filesystem::path>
CorpusFiles(const std::filesystem::path &Corpus,
            const std::function<bool(const std::filesystem::path &)> &Keep = {}) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::is_directory(Corpus)) return files;
  for (const auto &e : std::filesystem::recursive_directory_iterator(Corpus))
    if (e.is_regular_file() && (!Keep || Keep(e.path()))) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}
