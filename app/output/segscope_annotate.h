// The annotated capture (--annotate FILE): after the analysis, every frame of every input file is
// written again, in order and unchanged (captured bytes, original length, time stamp), to one
// pcapng file with the interfaces of the inputs, and the frames where the analysis found something
// carry comments (opt_comment) that begin with "SegScope:": the first frame of each connection
// (its number and verdict), the frame that first set each symptom, retransmissions (fast and
// spurious ones named as such), the start and end of a zero window, resets and the frames of a
// handshake that failed. In Wireshark, frame.comment contains "SegScope" lists them.
//
// The frames are read a second time and analysed again, one segment after the other, by an
// engine of their own: its connections are created in the order of the run's, so connection
// numbers and verdicts are those of the report.
#pragma once

#include "app/output/segscope_summary.h"
#include "analysis/class_conversationstore_tcpcheck.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

class tRetransmissionCounts;

// Every comment the annotated capture carries begins with this.
inline constexpr const char *kAnnotationPrefix = "SegScope: ";

// Reads the files of FileList again (numbered from 1 in that order, as the analysis numbered
// them) and writes the annotated capture to FileName. FlowCount, GetFlow and Retransmissions are
// the finalised connections of the run, which give the verdicts; Options are the run's (the
// extended symptoms and the connections' keys as there).
// Unless Quiet, "Storing annotated frames to" names the file on err; Progress (when not null)
// shows a progress line for large files. The file is written whole under a temporary name and put
// in place at the end (without Replace, a file that appeared meanwhile is kept). Returns false
// after an error line on err when the file could not be created or written; the file that was
// there before is then left as it was.
bool WriteAnnotatedCapture(const std::vector<std::string> &FileList, const tAnalysisOptions &Options, std::int32_t FlowCount,
                           const tGetFlow &GetFlow, const tRetransmissionCounts *Retransmissions,
                           const std::string &FileName, bool Replace, bool Quiet, std::ostream &err,
                           std::ostream *Progress);
