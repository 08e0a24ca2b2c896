// Reading and analysing side by side: one thread reads the capture files and decodes their frames
// into batches of TCP segments, the calling thread runs the analysis on them in the same order.
// The two are joined by a short queue of batches, so memory stays bounded whatever the file
// size, and the analysis sees exactly the segments, in exactly the order, of a single-threaded
// run: the report does not depend on how the work was split.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

class tConversationTCPChecker;

// Reads every file of FileList that exists, in order, and analyses its segments with Engine (in
// pass 1): "Investigating file" on err before each file unless Quiet, and the loaders' error
// lines. With Threaded, reading and decoding run on a second thread; otherwise everything runs on
// the calling thread. Returns false when a file could not be read to its end. Errors of the
// analysis (and unexpected errors of the reading) propagate once both threads have stopped.
bool AnalyseFiles(tConversationTCPChecker &Engine, const std::vector<std::string> &FileList,
                  bool Quiet, bool Threaded, std::ostream &err);

// Whether a run uses the second thread: not when the environment variable SEGSCOPE_THREADS is
// "1" (for debugging), nor on a machine with a single processor.
bool UseReaderThread();
