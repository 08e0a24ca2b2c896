// What the program prints for --inspect: for every capture file, before any analysis, its format
// and variant, sections, capture interfaces with their link types, the number of frames and the
// times of the first and the last frame, and for pcapng files the block chain.
#pragma once

#include "app/segscope_commandline.h"
#include "parser/definition_parser_ids.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// A frame time stamp as "YYYY-MM-DD hh:mm:ss.nnnnnnnnn" (the loader's local time).
std::string FrameTimeText(double DateTime, std::int32_t NanoSeconds);

// Prints the inspection of one file to out; returns false when the file could not be read to its
// end (its error is part of the printout).
bool InspectFile(const std::string &Name, std::int32_t FileIndex, std::ostream &out);

// Inspects every file of the list in order (the run hook of --inspect); returns the exit status:
// esSuccess, or esFailure when a file could not be read to its end.
int RunInspect(const std::vector<std::string> &FileList, const tRunSettings &Settings, std::ostream &out,
               std::ostream &err);
