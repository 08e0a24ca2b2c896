/*
 * Tests the shared tTraceLoader behaviour, driven through the pcap loader. The cases cover opening
 * a file by name, through an already opened tFileMapping or from a memory buffer, as well as file
 * size and time, batch sizes, handing out frames, the message list and its limit, capture module
 * texts, secrets records, duplicate dropping and tFileMapping giving pages back. TestLoader
 * reaches the protected members these tests need, and SevenFramePcap provides a small capture
 * whose frames are easy to tell apart. A reading run calls openFile or openMemory, then
 * readTraceFileheader, then readBatchFromDisk repeatedly, taking frames from each batch by 1-based
 * index before reading the next batch.
 */
#include "loader/class_traceloader.h"

#include "base/base_exceptions.h"
#include "loader/class_loader_pcap.h"
#include "loader_test_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using loadertest::PcapBuilder;
using loadertest::Payload;
using loadertest::ScopedTimeZone;
using loadertest::TempDir;
using loadertest::WriteFile;

namespace {

// Opens the loader's protected side for the tests.
class TestLoader : public tPCAPLoader {
public:
  using tPCAPLoader::tPCAPLoader;
  using tTraceLoader::addLoaderMessage;
  // iCaptureModule holds the code that CaptureModule turns into text.
  void setCaptureModule(std::int8_t m) { iCaptureModule = m; }
  // getSecretsRecord numbers these records from 1, in the order they were added.
  void addSecret(tSecretsType type, std::string text) { SecretsRecords.push_back(tSecretsRecord{type, std::move(text)}); }
};

// Frame i holds the 60 bytes of Payload(60, i) at second 1'600'000'000 + i, so the file is the
// 24-byte header plus seven records of 16 + 60 = 76 bytes.
std::string SevenFramePcap(const TempDir &dir) {
  PcapBuilder b;
  for (std::uint8_t i = 0; i < 7; ++i) b.record(1'600'000'000 + i, 0, Payload(60, i));
  WriteFile(dir.file("seven.pcap"), b.bytes());
  return dir.file("seven.pcap");
}

// Returns the message of an Exception thrown by f, or an empty string when f returns normally.
std::string ErrorOf(const std::function<void()> &f) {
  try {
    f();
  } catch (const Exception &e) {
    return e.what();
  }
  return "";
}

} // namespace

TEST(TraceLoader, OpenFileRefusesMissingEmptyAndNonRegularFiles) {
  TempDir dir;
  struct Case {
    std::string path;
    std::int64_t messages;
  };
  WriteFile(dir.file("empty.pcap"), {});
  // dir.file("") names the directory itself, which is not a regular file. An empty file is refused
  // without a message; the other two cases are refused with one critical message.
  const Case cases[] = {{dir.file("missing.pcap"), 1}, {dir.file("empty.pcap"), 0}, {dir.file(""), 1}};
  for (const auto &c : cases) {
    TestLoader loader(c.path, 1);
    EXPECT_FALSE(loader.openFile()) << c.path;
    ASSERT_EQ(loader.MessageCount(), c.messages) << c.path;
    if (c.messages) {
      EXPECT_EQ(loader.MessageList()[0].MessageText, "file not found");
      EXPECT_EQ(loader.MessageList()[0].Severity, msCritical);
      EXPECT_EQ(loader.MessageList()[0].CodeLocation, "tTraceLoader.OpenFile");
    }
  }
}

TEST(TraceLoader, FileSizeAndLastWriteTime) {
  ScopedTimeZone tz("UTC0");
  TempDir dir;
  const std::string path = SevenFramePcap(dir);
  // 1'600'000'000 seconds after 1970 is 2020-09-13 12:26:40 UTC, and with the zone set to UTC the
  // file time reads the same.
  const struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  TestLoader loader(path, 3);
  ASSERT_TRUE(loader.openFile());
  // 24 + 7 * 76 = 556 bytes.
  EXPECT_EQ(loader.Filesize(), 24 + 7 * 76);
  EXPECT_EQ(loader.FileTimeStamp(), EncodeDateTime(2020, 9, 13, 12, 26, 40));
  EXPECT_EQ(loader.Filename(), path);
}

TEST(TraceLoader, BatchesAreLimitedInSize) {
  TempDir dir;
  const std::string path = SevenFramePcap(dir);
  struct Case {
    bool limited;
    std::int64_t max;
    std::vector<std::int64_t> batches;
  };
  // With the limit on, each batch holds at most max frames, giving 3 + 3 + 1 and then an empty
  // batch. With it off, max is ignored and all seven frames come at once.
  const Case cases[] = {{true, 3, {3, 3, 1, 0}}, {true, 7, {7, 0}}, {false, 1, {7, 0}}, {true, 10'000, {7, 0}}};
  for (const auto &c : cases) {
    TestLoader loader(path, 1);
    loader.setFramesInMemLimited(c.limited);
    loader.setMaxFramesInMem(c.max);
    ASSERT_TRUE(loader.openFile());
    loader.readTraceFileheader();
    std::vector<std::int64_t> sizes;
    std::uint64_t expectedId = 1;
    do {
      loader.readBatchFromDisk();
      sizes.push_back(loader.FramesAvailable());
      // File frame IDs keep counting from 1 across batches without restarting.
      for (std::int64_t i = 1; i <= loader.FramesAvailable(); ++i) EXPECT_EQ(loader.getRawFrame(i)->FileFrameID(), expectedId++);
    } while (sizes.back() != 0 && sizes.size() < 10);
    EXPECT_EQ(sizes, c.batches) << c.max;
    EXPECT_EQ(loader.TotalFramesRead(), 7);
    EXPECT_TRUE(loader.isEOF());
    loader.readBatchFromDisk(); // after the end: at once, nothing
    EXPECT_EQ(loader.FramesAvailable(), 0);
  }
  TestLoader loader(path, 1);
  // The maximum is clamped: values below 1 become 1, and values above 10'000'000 become
  // 10'000'000.
  for (auto [set, expected] : {std::pair{0LL, 1LL}, {-5LL, 1LL}, {20'000'000LL, 10'000'000LL}, {42LL, 42LL}}) {
    loader.setMaxFramesInMem(set);
    EXPECT_EQ(loader.MaxFramesInMem(), expected);
  }
}

TEST(TraceLoader, TakingFramesFromTheBatch) {
  TempDir dir;
  TestLoader loader(SevenFramePcap(dir), 1);
  ASSERT_TRUE(loader.openFile());
  loader.readTraceFileheader();
  loader.readBatchFromDisk();
  ASSERT_EQ(loader.FramesAvailable(), 7);
  // Valid indices are 1 to FramesAvailable, and the message gives both the bad index and the
  // maximum.
  EXPECT_EQ(ErrorOf([&] { loader.getRawFrame(0); }),
            "Error: frame index out of bounds: 0 (max: 7) (traceloader.getRawFrame).");
  EXPECT_EQ(ErrorOf([&] { loader.getRawFrame(8); }),
            "Error: frame index out of bounds: 8 (max: 7) (traceloader.getRawFrame).");
  EXPECT_EQ(loader.getRawFrame(7)->FileFrameID(), 7u);
  EXPECT_THROW(loader.getRawFrame(7), EInOutError); // each frame is handed out once
  // The interface is still found by index after its frame was taken, while index 8 has no frame
  // and gives nullptr.
  ASSERT_NE(loader.getInterfaceForFrameByFrameIndex(7), nullptr);
  EXPECT_EQ(loader.getInterfaceForFrameByFrameIndex(7)->InterfaceID(), 0);
  EXPECT_EQ(loader.getInterfaceForFrameByFrameIndex(8), nullptr);
  // Frames 1..6 are never taken: the next batch (or closeFile) releases them.
}

TEST(TraceLoader, FramesStayReadableAfterTheLoaderIsGone) {
  TempDir dir;
  std::vector<std::unique_ptr<tRawFrame>> kept;
  {
    TestLoader loader(SevenFramePcap(dir), 1);
    ASSERT_TRUE(loader.openFile());
    loader.readTraceFileheader();
    loader.readBatchFromDisk();
    kept.push_back(loader.getRawFrame(2));
    // Calling openFile again on an open loader maps the file anew, and the frame already taken
    // must keep its bytes.
    ASSERT_TRUE(loader.openFile()); // a second mapping replaces the first
    loader.readTraceFileheader();
    loader.readBatchFromDisk();
    kept.push_back(loader.getRawFrame(5));
    loader.closeFile();
  }
  // Frame 2 holds Payload(60, 1), whose byte 59 is expected to be 1 + 59. Both kept frames must
  // still read after closeFile and the loader's destruction.
  EXPECT_EQ(kept[0]->getByte(59), static_cast<std::uint8_t>(1 + 59));
  // Frame 5 holds Payload(60, 4), expected to start with 4.
  EXPECT_EQ(kept[1]->getByte(0), 4);
}

TEST(TraceLoader, MessagesHandlerAndLimit) {
  TestLoader loader("unused.pcap", 1);
  std::int64_t calls = 0;
  // The handler receives every message, stored or not, with the loader as sender.
  loader.setOnLoadMessage([&](tTraceLoader &sender, const tTraceLoaderMessage &m) {
    EXPECT_EQ(&sender, &loader);
    if (calls == 0) {
      EXPECT_EQ(m.MessageText, "first");
      EXPECT_EQ(m.FrameIndex, 12);
    }
    ++calls;
  });
  loader.addLoaderMessage(msWarning, "first", "test", 12);
  // kMaxStoredMessages + 4 more messages make kMaxStoredMessages + 5 in total. All of them reach
  // the handler, but only the first kMaxStoredMessages are stored, and the rest are counted.
  for (std::size_t i = 1; i < tTraceLoader::kMaxStoredMessages + 5; ++i) loader.addLoaderMessage(msInfo, "more", "test", 0);
  EXPECT_EQ(calls, static_cast<std::int64_t>(tTraceLoader::kMaxStoredMessages) + 5);
  EXPECT_EQ(loader.MessageCount(), static_cast<std::int64_t>(tTraceLoader::kMaxStoredMessages));
  EXPECT_EQ(loader.MessagesNotStored(), 5);
  // The stored list keeps the oldest messages, so the warning is still first.
  EXPECT_EQ(loader.MessageList()[0].Severity, msWarning);
}

TEST(TraceLoader, CaptureModuleTextAndSecrets) {
  TestLoader loader("unused.pcap", 1);
  EXPECT_EQ(loader.CaptureModule(), "Unknown");
  // Codes without a name, here 4 and -7, give "Unknown (n)", while before any code is set the text
  // is plain "Unknown".
  for (auto [code, text] : {std::pair<std::int8_t, const char *>{0, "NDIS"}, {2, "GigPod"}, {3, "OtherPod"},
                            {5, "OtherPod2"}, {6, "GE10/GE20"}, {4, "Unknown (4)"}, {-7, "Unknown (-7)"}}) {
    loader.setCaptureModule(code);
    EXPECT_EQ(loader.CaptureModule(), text);
  }
  loader.addSecret(pngstTLS, "CLIENT_RANDOM a b");
  loader.addSecret(pngstWireGuard, "key");
  EXPECT_EQ(loader.SecretsCount(), 2);
  EXPECT_EQ(loader.getSecretsRecord(2).SecretsType, pngstWireGuard);
  EXPECT_EQ(loader.getSecretsRecord(1).KeyLogFile, "CLIENT_RANDOM a b");
  // Indices are 1-based and the list has two records, so 0 and 3 are invalid.
  for (std::int64_t bad : {0, 3}) {
    const std::string msg = ErrorOf([&] { loader.getSecretsRecord(bad); });
    // Only the prefix is compared, since the message ends with a line number; rfind at position 0
    // returns 0 only when the text starts with the prefix.
    EXPECT_EQ(msg.rfind("Invalid Index (tTraceLoader.getSecretsRecord) (loader/class_traceloader, line ", 0), 0u) << msg;
  }
}

TEST(TraceLoader, DuplicateFramesAreDroppedWhenAsked) {
  TempDir dir;
  PcapBuilder b;
  // Frames 1, 2 and 4 share the bytes of Payload(60, 1) at 10-microsecond steps, while frame 3
  // differs.
  b.record(100, 0, Payload(60, 1)).record(100, 10, Payload(60, 1)).record(100, 20, Payload(60, 2)).record(100, 30, Payload(60, 1));
  WriteFile(dir.file("d.pcap"), b.bytes());
  for (tDupeCheckMethod method : {dcNone, dcFrameCRC, dcFullFrame}) {
    TestLoader loader(dir.file("d.pcap"), 1);
    loader.setDupeCheckMethod(method);
    EXPECT_EQ(loader.DupeCheckMethod(), method);
    // The defaults are a history of 20 frames and a time limit of 1000.
    EXPECT_EQ(loader.DupeHistoryFrameLimit(), 20);
    EXPECT_EQ(loader.DupeHistoryTimeLimit(), 1000);
    ASSERT_TRUE(loader.openFile());
    loader.readTraceFileheader();
    loader.readBatchFromDisk();
    // With either check, frames 2 and 4 are dropped as copies of frame 1, leaving two frames, the
    // last of which is file frame 3.
    const std::int64_t expected = method == dcNone ? 4 : 2;
    ASSERT_EQ(loader.FramesAvailable(), expected) << method;
    EXPECT_EQ(loader.FrameDuplicatesFound(), 4 - expected);
    EXPECT_EQ(loader.TotalFrameDuplicatesFound(), 4 - expected);
    EXPECT_EQ(loader.TotalFramesRead(), 4);
    EXPECT_EQ(loader.getRawFrame(expected)->FileFrameID(), method == dcNone ? 4u : 3u);
  }
}

// The same capture read three ways: the loader opening the file by name, the loader taking over
// a file already opened (as the run does after detecting the format through it), and a buffer in
// memory. All three must deliver the same frames with the same bytes.
TEST(TraceLoader, AnOpenedFileAndAMemoryBufferReadLikeTheNamedFile) {
  TempDir dir;
  const std::string path = SevenFramePcap(dir);
  // Reads until isEOF, collecting the bytes of each frame.
  const auto readAll = [](TestLoader &loader) {
    std::vector<std::vector<std::uint8_t>> frames;
    loader.readTraceFileheader();
    while (!loader.isEOF()) {
      loader.readBatchFromDisk();
      for (std::int64_t k = 1; k <= loader.FramesAvailable(); ++k) {
        auto frame = loader.getRawFrame(k);
        frames.emplace_back(frame->Data(), frame->Data() + frame->FrameSize());
      }
    }
    return frames;
  };

  TestLoader byName(path, 1);
  ASSERT_TRUE(byName.openFile());
  const auto expected = readAll(byName);
  ASSERT_EQ(expected.size(), 7u);

  // The test opens the mapping itself and the loader takes it over through openFile(opened).
  auto opened = std::make_shared<tFileMapping>();
  ASSERT_TRUE(opened->open(path));
  TestLoader adopted(path, 1);
  ASSERT_TRUE(adopted.openFile(opened));
  EXPECT_EQ(adopted.Filesize(), byName.Filesize());
  EXPECT_EQ(readAll(adopted), expected);

  auto buffer = std::make_shared<std::vector<std::uint8_t>>(loadertest::ReadFile(path));
  TestLoader inMemory("memory", 1);
  // The third argument shares ownership of the buffer with the loader and with the frames it hands
  // out.
  ASSERT_TRUE(inMemory.openMemory(buffer->data(), buffer->size(), buffer));
  std::vector<std::vector<std::uint8_t>> fromMemory = readAll(inMemory);
  std::unique_ptr<tRawFrame> kept;
  {
    // A frame outlives the loader and the caller's handle on the buffer: it shares the buffer.
    TestLoader again("memory", 1);
    ASSERT_TRUE(again.openMemory(buffer->data(), buffer->size(), buffer));
    again.readTraceFileheader();
    again.readBatchFromDisk();
    kept = again.getRawFrame(1);
  }
  // This drops the test's last handle on the buffer; the kept frame still holds it.
  buffer.reset();
  EXPECT_EQ(fromMemory, expected);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(kept->Data(), kept->Data() + kept->FrameSize()), expected[0]);

  TestLoader empty("memory", 1);
  // A null buffer of size 0 is refused.
  EXPECT_FALSE(empty.openMemory(nullptr, 0, nullptr));
  // A file that could not be opened is refused with the loader's message, not a crash.
  auto missing = std::make_shared<tFileMapping>();
  EXPECT_FALSE(missing->open(dir.file("missing.pcap")));
  TestLoader notOpened(dir.file("missing.pcap"), 1);
  // A mapping that failed to open is refused with one message instead of being read.
  EXPECT_FALSE(notOpened.openFile(missing));
  ASSERT_EQ(notOpened.MessageCount(), 1);
  EXPECT_EQ(notOpened.MessageList()[0].MessageText, "file cannot be opened for reading");
}

// Pages given back behind a reader stay readable with the file's bytes, whatever the offsets
// asked for (inside a page, past the end, again for a range already given back).
TEST(TraceLoader, PagesGivenBackBehindTheReaderReadTheFileAgain) {
  TempDir dir;
  const std::string path = dir.file("pattern.bin");
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::uint8_t> bytes(3 * page + 100);
  // The bytes vary with position, so any page read back from the wrong place shows up.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  loadertest::WriteFile(path, bytes);

  tFileMapping mapping;
  ASSERT_TRUE(mapping.open(path));
  ASSERT_TRUE(mapping.map());
  const auto content = [&] { return std::vector<std::uint8_t>(mapping.data(), mapping.data() + bytes.size()); };
  ASSERT_EQ(content(), bytes);
  // Offsets before the start, inside the first page, repeated, inside the last page and past the
  // end must all leave the content intact.
  for (const std::int64_t offset :
       {std::int64_t{-5}, std::int64_t{0}, std::int64_t(page / 2), std::int64_t(page + 1),
        std::int64_t(page + 1), std::int64_t(3 * page + 50), std::int64_t(10 * page)}) {
    mapping.releaseBefore(offset);
    EXPECT_EQ(content(), bytes) << "after giving back the pages before " << offset;
  }
  tFileMapping unmapped;
  // No file is mapped, so nothing is released and the mapping stays unmapped.
  unmapped.releaseBefore(std::int64_t(page)); // nothing mapped: nothing to do
  EXPECT_FALSE(unmapped.isMapped());
}
