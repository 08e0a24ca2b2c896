// Recognition of a capture file's format from its first bytes (never from its name) and creation
// of a loader of the matching class.
#pragma once

#include "base/base_byteview.h"
#include "base/base_structures.h"
#include "loader/class_traceloader.h"

#include <memory>
#include <string>

// cfENC, cfCAP, cfPCAP, cfPCAPng, cfSnoop or cfUnknown. Never raises: a missing or unreadable file is
// cfUnknown. The ENC and CAP signatures are tested before the magic numbers, so a file shorter
// than 16 bytes that matches the start of the ENC signature (also an empty file) is cfENC.
tCaptureFileType DetectCaptureFileType(const std::string &FileName);
// The same from the first bytes of a file (up to 16; fewer when the file is shorter).
tCaptureFileType DetectCaptureFileType(tByteView Head);
// How many leading bytes DetectCaptureFileType looks at.
inline constexpr std::size_t kCaptureFileHeadSize = 16;

// A loader, not yet opened, for the file's format (detected when FileType is cfUnknown), with
// file number FileIndex; none when the format is not recognised.
std::unique_ptr<tTraceLoader> CreateLoaderForFile(const std::string &FileName, std::int32_t FileIndex,
                                                  tCaptureFileType FileType);
