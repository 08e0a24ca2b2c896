// The work files of a run in partitions: their names and the records of the messages, rows and
// summary files.
#include "pipeline/partitions/partition_workfiles.h"

#include "base/platform_files.h"

namespace {

// The most counts a summary file may hold (a summary has a few hundred).
constexpr std::uint32_t kMostCounts = 4096;
// The most link types or EtherTypes a messages file may count (there are 65,536 EtherTypes).
constexpr std::uint32_t kMostValues = 65536;

// Partition 3 with ".rows" gives WorkDir + "/partition3.rows". The rows, summary and detail files
// of a partition share this stem, and RemoveAbandonedPartitionFiles matches on it.
std::string PartitionFileName(const std::string &WorkDir, std::int32_t Partition, const char *Suffix) {
  return WorkDir + "/partition" + std::to_string(Partition) + Suffix;
}

// Reads the fields in the order WriteCreation writes them: the file as u32, the place as u64, then
// the key as u32.
tCreation ReadCreation(tRecordReader &r) {
  tCreation c;
  c.File = r.U32();
  c.Place = r.U64();
  c.Key = r.U32();
  return c;
}

void WriteCreation(tRecordWriter &w, const tCreation &c) {
  w.U32(c.File);
  w.U64(c.Place);
  w.U32(c.Key);
}

// The one record of a file that holds one.
tRecordReader &OnlyRecord(tRecordFileReader &File, std::string_view What) {
  // The file's first block must hold exactly one record; a file with no block, or a first block of
  // more records, is damaged. The callers then call Verify, which reads on to the checked end.
  if (!File.NextBlock() || File.BlockRecords() != 1) File.Reader().Damaged(std::string("it holds no ") + std::string(What));
  return File.Reader();
}

} // namespace

std::string ListFileName(const std::string &WorkDir) { return WorkDir + "/inputs.list"; }

// Task 2 and partition 5 give "split2-partition5.seg"; RemoveAbandonedSplitFiles matches this
// prefix and suffix.
std::string SegmentFileName(const std::string &WorkDir, std::int32_t Task, std::int32_t Partition) {
  return WorkDir + "/split" + std::to_string(Task) + "-partition" + std::to_string(Partition) + ".seg";
}

std::string SplitMessagesFileName(const std::string &WorkDir, std::int32_t Task) {
  return WorkDir + "/split" + std::to_string(Task) + ".messages";
}

std::string RowFileName(const std::string &WorkDir, std::int32_t Partition) {
  return PartitionFileName(WorkDir, Partition, ".rows");
}

std::string SummaryFileName(const std::string &WorkDir, std::int32_t Partition) {
  return PartitionFileName(WorkDir, Partition, ".summary");
}

std::string DetailFileName(const std::string &WorkDir, std::int32_t Partition) {
  return PartitionFileName(WorkDir, Partition, ".detail");
}

void RemoveAbandonedSplitFiles(const std::string &WorkDir, std::int32_t Task) {
  // The hyphen after the task keeps task 2 from matching task 20's files: "split20-partition5.seg"
  // does not start with "split2-partition".
  const std::string segments = "split" + std::to_string(Task) + "-partition", messages = "split" + std::to_string(Task) + ".messages";
  // The predicate accepts only target names of this task, so the temporaries of other tasks
  // running beside it are left alone.
  RemoveAbandonedTemporaryFiles(WorkDir, [&](std::string_view Target) {
    return Target == messages || (Target.starts_with(segments) && Target.ends_with(".seg"));
  });
}

void RemoveAbandonedPartitionFiles(const std::string &WorkDir, std::int32_t Partition) {
  const std::string stem = "partition" + std::to_string(Partition);
  // Names are compared whole, so partition 1 never matches "partition10.rows".
  RemoveAbandonedTemporaryFiles(WorkDir, [&](std::string_view Target) {
    return Target == stem + ".rows" || Target == stem + ".summary" || Target == stem + ".detail";
  });
}

void WriteSplitMessages(const std::string &WorkDir, std::int32_t Task, std::int32_t Partitions, const tRunId &Run,
                        const tSplitMessages &Messages) {
  // The header's values are the task, the partitions and 0, and ReadSplitMessages expects the
  // same, so a messages file of another task or partition count is refused.
  tRecordFileWriter file(SplitMessagesFileName(WorkDir, Task), kMessagesFileMagic, static_cast<std::uint32_t>(Task),
                         static_cast<std::uint32_t>(Partitions), 0, Run);
  // Every field goes into a single record of the first block, which OnlyRecord requires of the
  // reader.
  tRecordWriter w(file.Block());
  w.U8(Messages.Exists ? 1 : 0);
  w.U8(Messages.Complete ? 1 : 0);
  w.I64(Messages.Frames);
  w.Text(Messages.Name);
  w.Text(Messages.Messages);
  // Each list is its size as u32, then its pairs of value and frames; ReadSplitMessages reads the
  // link types first, then the EtherTypes, in the same order.
  for (const auto *counts : {&Messages.NotTaken.LinkTypes, &Messages.NotTaken.EtherTypes}) {
    w.U32(static_cast<std::uint32_t>(counts->size()));
    for (const auto &[value, frames] : *counts) {
      w.U32(value);
      w.I64(frames);
    }
  }
  w.I64(Messages.NotTaken.CutIPHeaders);
  w.I64(Messages.NotTaken.CutTCPHeaders);
  w.I64(Messages.NotTaken.Backwards);
  w.I64(Messages.NotTaken.LeftOut);
  // Added counts the one record, and Finish writes its block and the end, then gives the file its
  // name.
  file.Added();
  file.Finish();
}

tSplitMessages ReadSplitMessages(const std::string &WorkDir, std::int32_t Task, std::int32_t Partitions,
                                 const tRunId &Run) {
  tRecordFileReader file(SplitMessagesFileName(WorkDir, Task), kMessagesFileMagic, static_cast<std::uint32_t>(Task),
                         static_cast<std::uint32_t>(Partitions), 0, Run);
  tRecordReader &r = OnlyRecord(file, "messages");
  tSplitMessages m;
  m.Exists = r.U8() != 0;
  m.Complete = r.U8() != 0;
  m.Frames = r.I64();
  m.Name = r.Text();
  m.Messages = r.Text();
  // Frames is checked first because it bounds every count read after it.
  if (m.Frames < 0) r.Damaged("its count of frames is out of range");
  // A file has few link types and EtherTypes it cannot decode: each takes 12 bytes of the record.
  // Each is counted once, and together they are frames of the file.
  for (auto *counts : {&m.NotTaken.LinkTypes, &m.NotTaken.EtherTypes}) {
    const std::uint32_t n = r.U32();
    // The number of entries is bounded before the loop, so a damaged count cannot make the reader
    // loop for billions of entries.
    if (n > kMostValues) r.Damaged("it counts too many kinds of frames not decoded");
    std::int64_t sum = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t value = r.U32();
      const std::int64_t frames = r.I64();
      // The sum starts again for each list, so each list alone must fit in the frames. With Frames
      // 10 and a first count of 7, the next count may be 1 to 3.
      if (frames < 1 || frames > m.Frames - sum) r.Damaged("a count of frames not decoded is out of range");
      sum += frames;
      // Each value is compared with those already read, so a value counted twice is refused.
      for (const auto &counted : *counts)
        if (counted.first == value) r.Damaged("a kind of frames not decoded is counted twice");
      counts->emplace_back(value, frames);
    }
  }
  m.NotTaken.CutIPHeaders = r.I64();
  m.NotTaken.CutTCPHeaders = r.I64();
  m.NotTaken.Backwards = r.I64();
  m.NotTaken.LeftOut = r.I64();
  // Each count of frames not taken must lie between 0 and Frames.
  if (m.NotTaken.CutIPHeaders < 0 || m.NotTaken.CutIPHeaders > m.Frames || m.NotTaken.CutTCPHeaders < 0 || m.NotTaken.CutTCPHeaders > m.Frames || m.NotTaken.Backwards < 0 ||
      m.NotTaken.Backwards > m.Frames || m.NotTaken.LeftOut < 0 || m.NotTaken.LeftOut > m.Frames)
    r.Damaged("a count of frames not taken is out of range");
  // The record must end exactly after its last field.
  if (!r.AtEnd()) r.Damaged("its messages run on");
  // Reads the rest of the file, so that the end's record count and digest are compared too.
  file.Verify();
  return m;
}

// Appends to a block of the caller's, who calls Added after it: the place, then the row's text.
void AppendRowRecord(std::string &Block, const tRowRecord &Row) {
  tRecordWriter w(Block);
  WriteCreation(w, Row.Place);
  w.Text(Row.Text);
}

tRowRecord ReadRowRecord(tRecordReader &Reader) {
  tRowRecord row;
  row.Place = ReadCreation(Reader);
  row.Text = Reader.Text();
  return row;
}

void WritePartitionSummary(const std::string &WorkDir, std::int32_t Partition, std::int32_t Partitions,
                           std::uint32_t Flags, const tRunId &Run, const tPartitionSummary &Summary) {
  // The row flags are the header's third value, so a summary written for other flags is refused
  // when it is read.
  tRecordFileWriter file(SummaryFileName(WorkDir, Partition), kSummaryFileMagic, static_cast<std::uint32_t>(Partition),
                         static_cast<std::uint32_t>(Partitions), Flags, Run);
  tRecordWriter w(file.Block());
  // Each list is written as its size as u32, then its entries; the reader bounds each size before
  // it reads the entries.
  w.U32(static_cast<std::uint32_t>(Summary.Counts.size()));
  for (std::int64_t c : Summary.Counts) w.I64(c);
  w.U32(static_cast<std::uint32_t>(Summary.Worst.size()));
  for (const tWorstCandidate &c : Summary.Worst) {
    WriteCreation(w, c.Place);
    w.I32(c.Severity);
    w.I32(c.Score);
  }
  w.U32(static_cast<std::uint32_t>(Summary.Index.size()));
  for (const tFileRows &f : Summary.Index) {
    w.U32(f.File);
    w.U64(f.Offset);
    w.U32(f.Block);
    w.U64(f.Rows);
  }
  file.Added();
  file.Finish();
}

tPartitionSummary ReadPartitionSummary(const std::string &WorkDir, std::int32_t Partition, std::int32_t Partitions,
                                       std::uint32_t Flags, const tRunId &Run, std::size_t MostWorst,
                                       std::int32_t Tasks) {
  tRecordFileReader file(SummaryFileName(WorkDir, Partition), kSummaryFileMagic, static_cast<std::uint32_t>(Partition),
                         static_cast<std::uint32_t>(Partitions), Flags, Run);
  tRecordReader &r = OnlyRecord(file, "summary");
  tPartitionSummary s;
  // Every number of entries is checked before anything is made for them.
  const std::uint32_t counts = r.U32();
  if (counts > kMostCounts) r.Damaged("it holds too many counts");
  s.Counts.resize(counts);
  for (std::int64_t &c : s.Counts) c = r.I64();
  const std::uint32_t worst = r.U32();
  // MostWorst comes from the caller, so a file holding more candidates than the run keeps is
  // damaged.
  if (worst > MostWorst) r.Damaged("it holds too many connections");
  for (std::uint32_t i = 0; i < worst; ++i) {
    tWorstCandidate c;
    c.Place = ReadCreation(r);
    c.Severity = r.I32();
    c.Score = r.I32();
    s.Worst.push_back(c);
  }
  const std::uint32_t entries = r.U32();
  // At most one entry per split task, with File in 1 to Tasks and strictly increasing. With 3
  // tasks, entries for files 1 and 3 pass, while 3 then 1, or 2 then 2, are damaged.
  if (entries > static_cast<std::uint32_t>(Tasks)) r.Damaged("its index has too many files");
  for (std::uint32_t i = 0; i < entries; ++i) {
    tFileRows f;
    f.File = r.U32();
    f.Offset = r.U64();
    f.Block = r.U32();
    f.Rows = r.U64();
    if (f.File < 1 || f.File > static_cast<std::uint32_t>(Tasks)) r.Damaged("its index names no split task");
    if (!s.Index.empty() && f.File <= s.Index.back().File) r.Damaged("its index is not in file order");
    s.Index.push_back(f);
  }
  if (!r.AtEnd()) r.Damaged("its summary runs on");
  file.Verify();
  return s;
}

void WriteFileList(const std::string &WorkDir, std::int32_t Partitions, const tRunId &Run, const tListedFiles &List) {
  // Clears temporaries of the list that a killed run left, before a new one is opened.
  RemoveAbandonedTemporaryFiles(WorkDir, [](std::string_view Target) { return Target == "inputs.list"; });
  tRecordFileWriter file(ListFileName(WorkDir), kListFileMagic, static_cast<std::uint32_t>(Partitions), 0, 0, Run);
  // All files come first with flag 0, then the missing ones with flag 1, one record each.
  // ReadFileList relies on this order.
  for (const std::string &name : List.Files) {
    tRecordWriter w(file.Block());
    w.U8(0);
    w.Text(name);
    file.Added();
  }
  for (const std::string &name : List.Missing) {
    tRecordWriter w(file.Block());
    w.U8(1);
    w.Text(name);
    file.Added();
  }
  file.Finish();
}

tListedFiles ReadFileList(const std::string &WorkDir, std::int32_t Partitions) {
  // Opened without a run, because the list carries the identity of the run that wrote it; it is
  // returned in list.Run for the caller to compare.
  tRecordFileReader file(ListFileName(WorkDir), kListFileMagic, static_cast<std::uint32_t>(Partitions), 0, 0);
  tListedFiles list;
  list.Run = file.Run();
  while (file.NextBlock()) {
    tRecordReader &r = file.Reader();
    for (std::uint32_t n = 0; n < file.BlockRecords(); ++n) {
      const std::uint8_t missing = r.U8();
      const std::string_view name = r.Text();
      // The flag must be 0 or 1, and a name must be non-empty and free of NUL bytes.
      if (missing > 1 || name.empty() || name.find('\0') != std::string_view::npos) r.Damaged("a file name is out of range");
      // A file listed after a missing one is out of order, since the writer writes every file
      // before any missing one.
      if (missing == 0 && !list.Missing.empty()) r.Damaged("its files are out of order");
      (missing != 0 ? list.Missing : list.Files).emplace_back(name);
    }
    // A block's bytes must end with its counted records.
    if (!r.AtEnd()) r.Damaged("a block holds more than its records");
  }
  // A list that names only missing files is damaged too.
  if (list.Files.empty()) file.Damaged("it names no file");
  return list;
}
