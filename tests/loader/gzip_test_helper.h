// Gzip-compressed copies of test data, for the tests of the compressed input.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace gziptest {

// Data as one gzip member, at compression Level.
inline std::string Gzip(const std::string &Data, int Level = 6) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(Data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(Data.data()));
  zs.avail_in = static_cast<uInt>(Data.size());
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

} // namespace gziptest
