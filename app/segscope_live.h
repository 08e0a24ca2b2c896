// The run on live interfaces: the frames libpcap captures go through the same stages as those of
// a file, until a signal, the count or the duration ends the capture; then every connection is
// concluded and the outputs are written as for a file. --write saves the frames analysed to a
// pcapng file as they come, numbered as the report numbers them, and the page and the annotated
// capture are made from that file.
#pragma once

#include "app/segscope_commandline.h"

#include <iosfwd>

int RunLive(const tRunSettings &Settings, std::ostream &out, std::ostream &err);
