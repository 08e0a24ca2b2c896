// The terminal view of the report (--table): one aligned, narrow line per connection with its
// number, client and server, handshake, teardown, packets, bytes, retransmissions, initial
// round-trip time, score and verdict, for people to read; cut to the terminal's width. The
// semicolon report stays what scripts and pipes read.
#pragma once

#include "analysis/class_retransmissions.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class tTCPFlow;

// The heading line of the table.
std::string TableHeader();

// Appends the number column of a line: Number right-aligned.
void AppendTableNumber(std::string &Out, std::int64_t Number);

// Appends the rest of a connection's line of the table, after its number, without a line end.
// Retransmissions may be null (the column then shows "-").
void AppendTableRow(std::string &Out, const tTCPFlow &Flow, const tRetransmissionCounts *Retransmissions);

// Line cut to Columns characters (UTF-8 sequences count as one), the last one a "~" when anything
// was cut; the whole line when Columns is 0.
std::string_view CutToColumns(std::string_view Line, std::size_t Columns, std::string &Buffer);
