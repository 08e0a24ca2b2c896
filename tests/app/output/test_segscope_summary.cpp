// The run summary: its counts, symptoms and worst connections agree with the ;-separated report of
// the same run (a synthesized capture and the corpus captures), and symptoms that only other parts
// of the analysis set appear in every output through the connection's symptom set.
#include "app/output/segscope_summary.h"

#include "app/output_capture.h"
#include "app/process_runner.h"
#include "app/output/segscope_html.h"
#include "app/output/segscope_json.h"
#include "storage/class_tcpconversation_manager.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace output_capture;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Words(const std::string &Line) {
  std::istringstream in(Line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

struct tParsedSummary {
  std::map<std::string, std::string> Totals; // "Files", "Frames", "Connections"
  std::map<std::string, std::map<std::string, long>> Tables;
  struct tSymptomRow {
    std::string Group, Criticality;
    long Score = 0, Connections = 0;
  };
  std::map<std::string, tSymptomRow> Symptoms;
  std::vector<std::string> SymptomOrder;
  std::vector<std::pair<long, long>> Worst; // (connection, score)
  std::vector<std::string> WorstFilters;
  std::vector<std::string> WorstVerdicts;
  std::vector<std::string> WorstSymptoms;
};

tParsedSummary ParseSummary(const std::string &Text) {
  tParsedSummary p;
  std::string section;
  for (const std::string &line : Lines(Text)) {
    if (line.empty()) continue;
    if (line[0] != ' ') {
      const std::size_t colon = line.find(": ");
      if (colon != std::string::npos) {
        p.Totals[line.substr(0, colon)] = line.substr(colon + 2);
        section.clear();
      } else {
        section = line.substr(0, line.size() - 1); // without the ':'
      }
      continue;
    }
    const std::vector<std::string> w = Words(line);
    if (w.empty() || w[0] == "(none)") continue;
    if (section == "Symptoms") {
      if (w[0] == "Symptom") continue; // column heads
      if (w.size() < 5) {
        ADD_FAILURE() << "symptom row: " << line;
        continue;
      }
      tParsedSummary::tSymptomRow r;
      r.Connections = std::stol(w[w.size() - 1]);
      r.Score = std::stol(w[w.size() - 2]);
      r.Criticality = w[w.size() - 3];
      for (std::size_t i = 1; i + 3 < w.size(); ++i) r.Group += (r.Group.empty() ? "" : " ") + w[i];
      p.Symptoms[w[0]] = r;
      p.SymptomOrder.push_back(w[0]);
    } else if (section.rfind("Retransmissions", 0) == 0) {
      continue; // a table of its own (tested apart)
    } else if (section == "Worst connections (failures first, then by score)") {
      if (line.compare(0, 15, "      Verdict: ") == 0) {
        p.WorstVerdicts.push_back(line.substr(15));
      } else if (line.compare(0, 16, "      Symptoms: ") == 0) {
        p.WorstSymptoms.push_back(line.substr(16));
      } else if (w[0].back() == '.') {
        if (w.size() < 4) {
          ADD_FAILURE() << "worst connection: " << line;
          continue;
        }
        p.Worst.emplace_back(std::stol(w[1].substr(1)), std::stol(w[3]));
      } else {
        p.WorstFilters.push_back(line.substr(6));
      }
    } else {
      if (w.size() != 2) {
        ADD_FAILURE() << "count row: " << line;
        continue;
      }
      p.Tables[section][w[0]] = std::stol(w[1]);
    }
  }
  return p;
}

// The severity of each connection's verdict (by number, from 1) in the JSON Lines of a run.
std::vector<std::int32_t> Severities(const std::string &JSON) {
  std::vector<std::int32_t> severities;
  const std::vector<tVerdictRule> &rules = VerdictRules();
  for (const std::string &line : Lines(JSON)) {
    const nlohmann::json o = nlohmann::json::parse(line);
    const std::string rule = o.at("verdict_rule").get<std::string>();
    std::size_t index = 0;
    while (index < rules.size() && rules[index].Name != rule) ++index;
    EXPECT_LT(index, rules.size()) << rule;
    severities.push_back(static_cast<std::int32_t>(VerdictSeverity(index, o.at("symptom_score").get<std::int32_t>())));
  }
  return severities;
}

// Checks a summary against the report lines (without header) and the JSON Lines of the same run.
void CheckSummaryAgainstReport(const std::string &Summary, const std::string &Report, const std::string &JSON) {
  tParsedSummary s = ParseSummary(Summary);
  const std::vector<std::string> lines = Lines(Report);
  EXPECT_EQ(s.Totals["Connections"], std::to_string(lines.size()));

  const std::pair<const char *, int> tables[] = {{"Handshake state", 4}, {"Teardown client", 5},
                                                 {"Teardown server", 6}, {"Reset", 7},
                                                 {"Capture location", 9}};
  std::map<std::string, long> symptomCounts;
  std::vector<std::tuple<long, long, long, std::string, std::string>> scored; // (-severity, -score, connection, filter, symptoms)
  const std::vector<std::int32_t> severities = Severities(JSON);
  ASSERT_EQ(severities.size(), lines.size());
  for (const auto &[title, column] : tables) {
    std::map<std::string, long> counts;
    for (const std::string &l : lines) ++counts[SplitText(l, ';')[column]];
    EXPECT_EQ(s.Tables[title], counts) << title;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> c = SplitText(lines[i], ';');
    if (!c[8].empty())
      for (const std::string &name : SplitText(c[8], '|')) ++symptomCounts[name];
    std::string symptoms = c[8].empty() ? std::string("none") : c[8];
    std::replace(symptoms.begin(), symptoms.end(), '|', ',');
    for (std::size_t at = symptoms.find(','); at != std::string::npos; at = symptoms.find(',', at + 2))
      symptoms.insert(at + 1, " ");
    scored.emplace_back(-severities[i], -std::stol(c[15]), static_cast<long>(i + 1), c[35], symptoms);
  }
  std::map<std::string, long> listed;
  for (const auto &[name, row] : s.Symptoms) listed[name] = row.Connections;
  EXPECT_EQ(listed, symptomCounts);
  // Each symptom with its catalogue entry; the most frequent first.
  for (std::size_t i = 0; i < s.SymptomOrder.size(); ++i) {
    const std::string &name = s.SymptomOrder[i];
    for (std::size_t k = 0; k < kTCPSymptomCount; ++k) {
      const auto symptom = static_cast<tTCPSymptom>(k);
      if (!TCPSymptomHasMeta(symptom) || TCPSymptomName(symptom) != name) continue;
      const tTCPSymptomMeta meta = GetTCPSymptomMeta(symptom);
      EXPECT_EQ(s.Symptoms[name].Group, std::string(SymptomGroupText(meta.Group))) << name;
      EXPECT_EQ(s.Symptoms[name].Criticality, std::string(SymptomCriticalityText(meta.Criticality))) << name;
      EXPECT_EQ(s.Symptoms[name].Score, meta.Score) << name;
    }
    if (i > 0) {
      EXPECT_GE(s.Symptoms[s.SymptomOrder[i - 1]].Connections, s.Symptoms[name].Connections);
    }
  }
  // The ten worst: the most severe verdicts first, then the highest scores, the earlier connection
  // first among equals.
  std::sort(scored.begin(), scored.end());
  const std::size_t top = std::min<std::size_t>(10, scored.size());
  ASSERT_EQ(s.Worst.size(), top);
  ASSERT_EQ(s.WorstFilters.size(), top);
  // Every connection has a verdict; each of the listed connections shows its own.
  long verdicts = 0;
  if (s.Tables.count("Verdicts"))
    for (const auto &[rule, n] : s.Tables.at("Verdicts")) verdicts += n;
  EXPECT_EQ(verdicts, static_cast<long>(lines.size()));
  EXPECT_EQ(s.WorstVerdicts.size(), top);
  ASSERT_EQ(s.WorstSymptoms.size(), top);
  for (std::size_t i = 0; i < top; ++i) {
    EXPECT_EQ(s.Worst[i].first, std::get<2>(scored[i]));
    EXPECT_EQ(s.Worst[i].second, -std::get<1>(scored[i]));
    EXPECT_EQ(s.WorstFilters[i], std::get<3>(scored[i]));
    EXPECT_EQ(s.WorstSymptoms[i], std::get<4>(scored[i]));
  }
}

} // namespace

TEST(Summary, CountsAgreeWithTheReportOfTheSameRun) {
  tTempDir dir;
  const std::string capture = dir.Path() + "/mixed.pcap";
  MixedCapture(9).WriteTo(capture); // 13 connections: more than the ten listed
  const tProgramResult report = RunProgram({"/q", "/o", capture}, dir.Path());
  const tProgramResult json = RunProgram({"/q", "--json", capture}, dir.Path());
  const tProgramResult summary = RunProgram({"/q", "--summary", capture}, dir.Path());
  ASSERT_EQ(summary.Status, 0) << summary.Err;
  EXPECT_EQ(summary.Err, "");
  const tParsedSummary s = ParseSummary(summary.Out);
  EXPECT_EQ(s.Totals.at("Files"), "1");
  EXPECT_EQ(s.Totals.at("Frames"), std::to_string(10 + 2 + 7 + 10 + 9 * 10));
  EXPECT_EQ(s.Totals.at("Connections"), "13");
  EXPECT_EQ(s.Tables.at("Handshake state").at("Complete"), 12);
  EXPECT_EQ(s.Tables.at("Handshake state").at("SYNReset"), 1);
  CheckSummaryAgainstReport(summary.Out, report.Out, json.Out);
}

namespace {

// The files of the corpus folders with TCP captures of every kind, in a fixed order.
std::vector<fs::path> CorpusCaptures(const fs::path &corpus) {
  std::vector<fs::path> files;
  for (const char *folder : {"packets", "tcptrace", "zeek"}) {
    if (!fs::is_directory(corpus / folder)) continue;
    const std::size_t first = files.size();
    for (const auto &e : fs::directory_iterator(corpus / folder))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin() + static_cast<std::ptrdiff_t>(first), files.end());
  }
  return files;
}

// Runs the program with Option on every corpus capture and, for each one that gives output, with
// --summary as well, and hands the file and both results to Check. Skips the test when there is
// no corpus or no capture with connections.
template <typename tCheck> void ForEachCorpusSummary(const char *Option, tCheck &&Check) {
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no capture corpus at " << corpus;
  tTempDir cwd;
  std::size_t checked = 0;
  for (const fs::path &file : CorpusCaptures(corpus)) {
    SCOPED_TRACE(file.string());
    const tProgramResult output = RunProgram({"/q", Option, file.string()}, cwd.Path());
    if (output.Out.empty()) continue;
    const tProgramResult summary = RunProgram({"/q", "--summary", file.string()}, cwd.Path());
    Check(file, output, summary);
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no corpus capture with connections";
}

} // namespace

TEST(Summary, CorpusCapturesAgreeWithTheirReports) {
  tTempDir cwd;
  ForEachCorpusSummary("/o", [&](const fs::path &File, const tProgramResult &report, const tProgramResult &summary) {
    EXPECT_EQ(summary.Status, report.Status);
    const tProgramResult json = RunProgram({"/q", "--json", File.string()}, cwd.Path());
    CheckSummaryAgainstReport(summary.Out, report.Out, json.Out);
  });
}

// Symptoms that the segment analysis of this program does not set today (duplicate ACKs, gaps)
// are listed like any other once a connection's symptom set holds them.
TEST(Summary, AnySymptomOfTheSetReachesEveryOutput) {
  t5Tuple tuple;
  tIPv4SocketPair pair;
  pair.Source.IPAddress.setValueFromString("10.1.1.1");
  pair.Source.Port = 1234;
  pair.Destination.IPAddress.setValueFromString("10.1.1.2");
  pair.Destination.Port = 80;
  tuple.initialize(pair, l4TCP);
  tTCPFlow flow(1, 100, 0, 0, tuple);
  tTCPBasicConversationState state;
  state.initialize();
  state.Symptoms.include(tsDuplicateACK);
  state.Symptoms.include(tsGapDetected);
  state.SymptomScore = 7;
  flow.SetBasicState(state);
  const tGetFlow getFlow = [&](std::int32_t n) -> const tTCPFlow * { return n == 1 ? &flow : nullptr; };

  const tRunSummary summary = BuildRunSummary({}, 1, getFlow, 10);
  ASSERT_EQ(summary.Symptoms.size(), 2u);
  for (const tSymptomCount &c : summary.Symptoms) {
    const tTCPSymptomMeta meta = GetTCPSymptomMeta(c.Symptom);
    EXPECT_EQ(c.Name, meta.Name);
    EXPECT_EQ(c.Group, meta.Group);
    EXPECT_EQ(c.Criticality, meta.Criticality);
    EXPECT_EQ(c.Connections, 1);
  }
  const std::string text = RenderSummaryText(summary, getFlow);
  EXPECT_NE(text.find("tsDuplicateACK"), std::string::npos) << text;
  EXPECT_NE(text.find("tsGapDetected"), std::string::npos) << text;
  EXPECT_NE(text.find("#1 score 7: 10.1.1.1:1234 - 10.1.1.2:80"), std::string::npos) << text;
  EXPECT_NE(JSONConnectionLine(1, flow).find("\"symptoms\":[\"tsDuplicateACK\",\"tsGapDetected\"]"), std::string::npos);
  const std::string page = RenderHTMLReport(summary, getFlow, {});
  EXPECT_NE(page.find(">tsDuplicateACK</text>"), std::string::npos);
}

// The retransmission totals and the verdict counts of --summary are the sums of the JSON lines of
// the same captures; the capture with one segment sent six times shows five retransmissions.
TEST(Summary, RetransmissionTotalsAndVerdictsAgreeWithJSON) {
  ForEachCorpusSummary("--json", [](const fs::path &file, const tProgramResult &json, const tProgramResult &summary) {
    // Sums of the JSON members per side, and connections per verdict rule.
    std::map<std::string, long long> sums;
    std::map<std::string, long> rules;
    long withAny = 0;
    for (const std::string &line : Lines(json.Out)) {
      const auto o = nlohmann::json::parse(line);
      for (const char *side : {"client", "server"})
        for (const char *key : {"_retransmissions", "_retransmitted_bytes", "_fast_retransmissions",
                                "_spurious_retransmissions", "_bytes_not_captured"})
          sums[std::string(side) + key] += o[std::string(side) + key].get<long long>();
      withAny += o["client_retransmissions"].get<long>() + o["server_retransmissions"].get<long>() > 0;
      ++rules[o["verdict_rule"].get<std::string>()];
      EXPECT_FALSE(o["verdict"].get<std::string>().empty());
    }
    // "Retransmissions (in N connections):", then the column heads and one row per side.
    const std::vector<std::string> lines = Lines(summary.Out);
    const auto head = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string &l) { return l.rfind("Retransmissions (in ", 0) == 0; });
    ASSERT_NE(head, lines.end());
    ASSERT_LT(head + 3, lines.end());
    EXPECT_EQ(*head, "Retransmissions (in " + std::to_string(withAny) + (withAny == 1 ? " connection):" : " connections):"));
    for (int row = 0; row < 2; ++row) {
      const std::vector<std::string> w = Words(*(head + 2 + row));
      ASSERT_EQ(w.size(), 6u) << *(head + 2 + row);
      const std::string side = row == 0 ? "client" : "server";
      EXPECT_EQ(w[0], side);
      EXPECT_EQ(std::stoll(w[1]), sums[side + "_retransmissions"]);
      EXPECT_EQ(std::stoll(w[2]), sums[side + "_retransmitted_bytes"]);
      EXPECT_EQ(std::stoll(w[3]), sums[side + "_fast_retransmissions"]);
      EXPECT_EQ(std::stoll(w[4]), sums[side + "_spurious_retransmissions"]);
      EXPECT_EQ(std::stoll(w[5]), sums[side + "_bytes_not_captured"]);
    }
    EXPECT_EQ(ParseSummary(summary.Out).Tables["Verdicts"], rules);
    if (file.filename() == "tcp_retransmissions.pcapng") {
      EXPECT_EQ(sums["client_retransmissions"], 5);
      EXPECT_EQ(sums["server_retransmissions"], 0);
    }
  });
}

// Counts of connections read as English in the text and on the page: "1 connection", not
// "1 connections".
TEST(Summary, OneConnectionIsSingular) {
  const tGetFlow none = [](std::int32_t) -> const tTCPFlow * { return nullptr; };
  struct tCase {
    std::int64_t Connections;
    const char *Text, *Page, *Bar;
  };
  const tCase cases[] = {
      {0, "Retransmissions (in 0 connections):", ">0 connections with retransmissions.<", nullptr},
      {1, "Retransmissions (in 1 connection):", ">1 connection with retransmissions.<", ", 1 connection</title>"},
      {2, "Retransmissions (in 2 connections):", ">2 connections with retransmissions.<", ", 2 connections</title>"},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Connections);
    tRunSummary summary;
    summary.Retransmissions.Connections = c.Connections;
    if (c.Bar != nullptr) { // a symptom of that many connections for the histogram's bar
      summary.Symptoms.push_back({});
      summary.Symptoms.back().Symptom = tsSYNRetransmit;
      summary.Symptoms.back().Name = "tsSYNRetransmit";
      summary.Symptoms.back().Connections = c.Connections;
    }
    const std::vector<std::string> lines = Lines(RenderSummaryText(summary, none));
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.Text), lines.end());
    const std::string page = RenderHTMLReport(summary, none, {});
    EXPECT_NE(page.find(c.Page), std::string::npos);
    if (c.Bar != nullptr) {
      EXPECT_NE(page.find(c.Bar), std::string::npos);
    }
  }
}

// The worst list puts failures first: a refused connection of score 0 comes before connections
// closed normally, the only failure of a capture is listed though seven connections of score 0
// would have filled the list, and SYNs never answered come before connections open without a
// problem. A reset the analysis finds forged is named so in its verdict, and ranks as a failure.
TEST(Summary, WorstListPutsFailuresFirst) {
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  struct tCase {
    fs::path File;
    std::vector<std::string> FirstVerdicts; // how the listed connections' first verdicts begin, in order
    long FirstNumber;
  };
  const std::vector<tCase> cases = {
      {fs::path(SEGSCOPE_SOURCE_DIR) / "samples/http-loopback.pcap", {"Refused by the server"}, 4},
      {corpus / "pcapplusplus/pcapng-example.pcapng", {"Refused by the server"}, 12},
      {corpus / "packets/http_espn_fail.pcapng", std::vector<std::string>(9, "No answer to the client's "), 3},
      {corpus / "zeek/rst-inject-rae.pcap", {"The server reset with a segment that looks forged"}, 1},
  };
  tTempDir cwd;
  int checked = 0;
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.File.string());
    if (!fs::exists(c.File)) continue;
    const tProgramResult summary = RunProgram({"/q", "--summary", c.File.string()}, cwd.Path());
    const tParsedSummary s = ParseSummary(summary.Out);
    ASSERT_GE(s.WorstVerdicts.size(), c.FirstVerdicts.size()) << summary.Out;
    EXPECT_EQ(s.Worst.front().first, c.FirstNumber);
    for (std::size_t i = 0; i < c.FirstVerdicts.size(); ++i)
      EXPECT_TRUE(s.WorstVerdicts[i].starts_with(c.FirstVerdicts[i])) << i << ": " << s.WorstVerdicts[i];
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// Wrong checksums on segments the capturing host sent are most likely its own offload at work
// (the card fills them in after the capture): the summary says so when every wrong checksum is of
// that kind, counts them otherwise, and is silent without any; a run in partitions adds them up
// alike.
TEST(Summary, ChecksumsSentByTheCapturingHostAreNamedAsLikelyOffload) {
  struct tCase {
    std::vector<std::pair<std::int64_t, std::int64_t>> Connections; // (wrong checksums, of them sent by the capturing host)
    std::string Text;
  };
  const std::string offload = " by the capturing host (checksums not verifiable: likely offload on the capturing host)";
  const std::vector<tCase> cases = {
      {{{0, 0}, {0, 0}}, ""},
      {{{1, 1}}, "1 segment with a wrong checksum, sent" + offload},
      {{{6, 6}, {0, 0}, {5, 5}}, "11 segments with a wrong checksum, all sent" + offload},
      {{{6, 6}, {2, 0}}, "8 segments with a wrong checksum"},
      {{{3, 0}}, "3 segments with a wrong checksum"},
  };
  for (const tCase &c : cases) {
    tRunSummaryBuilder builder({}, 10);
    std::int32_t n = 0;
    for (const auto &[errors, local] : c.Connections) {
      tConnectionTally t;
      t.CRCErrors = errors;
      t.CRCErrorsFromCapturingHost = local;
      builder.Add(++n, t);
    }
    EXPECT_EQ(ChecksumText(builder.Result()), c.Text);
    tRunSummaryBuilder merged({}, 10);
    ASSERT_TRUE(merged.AddCounts(builder.Counts()));
    EXPECT_EQ(ChecksumText(merged.Result()), c.Text);
  }
  // The loopback sample: every segment of both sides was sent by the host that captured it.
  tTempDir cwd;
  const tProgramResult summary =
      RunProgram({"/q", "--summary", std::string(SEGSCOPE_SOURCE_DIR) + "/samples/http-loopback.pcap"}, cwd.Path());
  EXPECT_NE(summary.Out.find("\nChecksums: 48 segments with a wrong checksum, all sent" + offload + "\n"),
            std::string::npos)
      << summary.Out;
}
