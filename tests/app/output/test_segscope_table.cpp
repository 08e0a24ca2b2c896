// The terminal view (--table): lines cut to a width without splitting a character, columns that
// line up on every line, values that agree with the JSON Lines of the same run, the same lines in a
// stream, and the switches it cannot be combined with.
#include "app/output/segscope_table.h"

#include "app/output_capture.h"
#include "app/process_runner.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace output_capture;

namespace {

std::vector<std::string> TextLines(const std::string &Text) {
  std::vector<std::string> lines = SplitText(Text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The characters of a UTF-8 text.
std::size_t Characters(const std::string &Text) {
  std::size_t n = 0;
  for (const char c : Text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

TEST(Table, LinesAreCutToTheWidthWithoutSplittingACharacter) {
  struct tCase {
    std::string Line;
    std::size_t Columns;
    std::string Expected;
  };
  const std::string arrow = "a \xE2\x86\x92 b"; // "a → b": 5 characters, 7 bytes
  const tCase cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven char", 10, "eleven ch~"},
      {"anything", 0, "anything"},
      {arrow, 5, arrow},
      {arrow + "c", 5, "a \xE2\x86\x92 ~"},
      {arrow, 3, "a ~"},
      {"x", 1, "x"},
      {"xy", 1, "~"},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Line + " at " + std::to_string(c.Columns));
    std::string buffer;
    EXPECT_EQ(std::string(CutToColumns(c.Line, c.Columns, buffer)), c.Expected);
  }
}

// Every line of a run's table has its columns in the same places, holds the values its JSON
// object gives, and is cut to COLUMNS when that is set; a stream prints the same lines.
TEST(Table, ColumnsLineUpAndAgreeWithTheJSONLines) {
  tTempDir dir;
  const std::string capture = dir.Path() + "/mixed.pcap";
  MixedCapture(2).WriteTo(capture);
  const tProgramResult table = RunProgram({"/q", "--table", capture}, dir.Path());
  ASSERT_EQ(table.Status, 0) << table.Err;
  const tProgramResult json = RunProgram({"/q", "--json", capture}, dir.Path());
  ASSERT_EQ(json.Status, 0) << json.Err;
  const std::vector<std::string> lines = TextLines(table.Out), objects = TextLines(json.Out);
  ASSERT_EQ(lines.size(), objects.size() + 1);
  const std::string &header = lines[0];
  ASSERT_EQ(header.find("     #  Client -> Server"), 0u) << header;
  const std::size_t verdictColumn = header.find("Verdict"), scoreEnd = header.find("Score") + 5;
  ASSERT_NE(verdictColumn, std::string::npos);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(objects[i]);
    const nlohmann::json o = nlohmann::json::parse(objects[i]);
    const std::string &line = lines[i + 1];
    // Number right-aligned in the first column, verdict from the verdict column, the score right
    // before it.
    EXPECT_EQ(std::stoi(line.substr(0, 6)), o["connection"].get<int>());
    EXPECT_EQ(line.substr(verdictColumn), o["verdict"].get<std::string>());
    EXPECT_EQ(std::stoi(line.substr(scoreEnd - 6, 6)), o["symptom_score"].get<int>());
    // The client first.
    const bool aIsClient = o["client_ip"] == o["address_a"];
    const std::string a = o["address_a"].get<std::string>(), b = o["address_b"].get<std::string>();
    const auto socket = [](const std::string &Address, int Port) {
      return (Address.find(':') != std::string::npos ? "[" + Address + "]" : Address) + ":" + std::to_string(Port);
    };
    const std::string client = aIsClient ? socket(a, o["port_a"]) : socket(b, o["port_b"]);
    const std::string server = aIsClient ? socket(b, o["port_b"]) : socket(a, o["port_a"]);
    EXPECT_EQ(line.substr(8, client.size() + 4 + server.size()), client + " -> " + server);
    // Packets and retransmissions of both sides.
    const std::size_t packets = header.find("Packets") + 7, retr = header.find("Retr") + 4;
    EXPECT_EQ(std::stoll(line.substr(packets - 7, 7)),
              o["client_packets"].get<long long>() + o["server_packets"].get<long long>());
    EXPECT_EQ(std::stoll(line.substr(retr - 6, 6)),
              o["client_retransmissions"].get<long long>() + o["server_retransmissions"].get<long long>());
  }
  // The refused connection (2) and the reset one (3) say so in the teardown column.
  EXPECT_NE(lines[2].find("-/- RST server"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("RST client"), std::string::npos) << lines[3];

  // Cut to COLUMNS when standard output is no terminal.
  const tProgramResult narrow = RunProgramUnder({"/usr/bin/env", "COLUMNS=60"}, {"/q", "--table", capture}, dir.Path());
  ASSERT_EQ(narrow.Status, 0) << narrow.Err;
  const std::vector<std::string> cut = TextLines(narrow.Out);
  ASSERT_EQ(cut.size(), lines.size());
  for (std::size_t i = 0; i < cut.size(); ++i) {
    EXPECT_EQ(Characters(cut[i]), 60u) << cut[i];
    EXPECT_EQ(cut[i].substr(0, 59), lines[i].substr(0, 59));
    EXPECT_EQ(cut[i].back(), '~');
  }

  // A stream prints the same lines, in the order the connections ended.
  const tProgramResult stream = RunProgram({"/q", "--table", "--stream", capture}, dir.Path());
  ASSERT_EQ(stream.Status, 0) << stream.Err;
  std::vector<std::string> streamed = TextLines(stream.Out), whole = lines;
  ASSERT_EQ(streamed.size(), whole.size());
  EXPECT_EQ(streamed[0], whole[0]);
  std::sort(streamed.begin() + 1, streamed.end());
  std::sort(whole.begin() + 1, whole.end());
  EXPECT_EQ(streamed, whole);
}

TEST(Table, SwitchesItCannotBeCombinedWith) {
  tTempDir dir;
  const std::string capture = dir.Path() + "/mixed.pcap";
  MixedCapture().WriteTo(capture);
  const std::vector<std::vector<std::string>> refused = {
      {"--table", "--json", capture},
      {"--table", "--summary", capture},
      {"--table", "/c", capture},
      {"--table", "--partitions", "2", "--work-dir", dir.Path(), capture},
  };
  for (const std::vector<std::string> &args : refused) {
    const tProgramResult r = RunProgram(args, dir.Path());
    EXPECT_EQ(r.Status, 2) << args[1];
    EXPECT_EQ(r.Out, "") << args[1];
    EXPECT_NE(r.Err.find("--table"), std::string::npos) << r.Err;
  }
}

} // namespace
