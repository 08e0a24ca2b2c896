// Base of every protocol-layer parser.
//
// One parser object decodes one layer of one frame. The parse master (parser/class_parsemaster)
// creates it over the frame's captured bytes with the layer's start offset, calls
// checkIsPlausible and then parse once, reads its NextAnchor to choose the parser of the next
// layer, and reads the concrete parser's properties. Parsers never copy the frame: they read the
// bytes in place through the bounds-checked readers below, which is the only way a parser may
// touch frame bytes.
//
// Writing a concrete parser
// -------------------------
// * Derive from tFrameParser in its own unit (parser/class_parser_<name>.h/.cpp). The
//   constructor takes the base constructor's arguments (FrameData, FrameOffset, DataLength,
//   WireLength, FrameIndex) plus the extra arguments its layer needs (a section length, a flag),
//   and must not read frame bytes.
// * Override checkIsPlausible (cheap, no side effects but the error status) and parse. parse sets
//   the layer (setOSILayer), prot_layersize and the next layer (setNextAnchor) and returns a
//   tParseResult. It never reads a byte outside [0, FrameLength()): use HasBytes / ReadU8 /
//   ReadU16 / ... / BytesAt, which check every access; an out-of-range read returns 0 and notes
//   prFailUndersize in prot_lasterrorstatus. Lengths taken from the frame are hostile: never
//   allocate or loop from one without checking it against the captured bytes first.
// * A layer's properties become const member functions of the same name
//   (SourcePort(), EthernetAddressPair()); a writable property gets a setter named set<Name>.
// * No text is built and nothing is allocated on the normal path; diagnostic messages (rare) are
//   added with addDiagnosticMsg.
// * Exceptions thrown inside parse are caught by the parser itself where its layer says so
//   (giving prFailInvalidValues); the parse master guards against the rest.
//
// How parsers are created
// -----------------------
// Parsers are created from the table of parser type ids (parser/definition_parser_ids): each
// id's row names its factory, its layer level, its kind (which results the parse master takes
// over) and its roles in the stop rules. The master constructs each parser in its per-master
// arena (tParserArena below: fixed inline storage, heap blocks only when a frame has unusually
// many layers) with placement new, so decoding a frame does not heap-allocate per layer; the
// master destroys its parsers when it is destroyed. A parser must therefore be an ordinary class
// with a public constructor and a virtual destructor (inherited); it must not assume it lives on
// the heap. Making a new parser reachable means adding its row to that table and, for a new kind
// of layer, the take-over of its results to the master; nothing registers itself.
// Tests construct parsers directly (on the stack) with the base constructor's arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "base/base_byteview.h"
#include "base/base_messages.h"
#include "parser/class_diagmessagehandler.h"

// Names one layer of a frame: its parser type id and the offset in the captured bytes where it
// begins.
struct tProtocolAnchor {
  std::int32_t HeaderType = 0;
  std::int32_t Offset = 0;

  void initialize() { HeaderType = 0; Offset = 0; }
  void initialize(std::int32_t NewHeaderType, std::int32_t NewOffset) {
    HeaderType = NewHeaderType;
    Offset = NewOffset;
  }
  friend bool operator==(const tProtocolAnchor &, const tProtocolAnchor &) = default;
};

// Outcome of a parser's parse (and of the name decoder).
enum tParseResult : std::uint8_t {
  prSuccess,              // the layer was decoded
  prOptionsTruncated,     // header decoded, its option area runs past the captured bytes
  prFailUnknown,          // an element cannot be decoded, no more specific reason
  prFailUndersize,        // fewer captured bytes than the fixed header needs
  prFailInvalidValues,    // a field holds a value that cannot be decoded, or decoding threw
  prFailTruncated,        // the layer is cut short in a way that stops decoding
  prFailPayloadTruncated, // header decoded, payload not captured (treated like success)
  prFailOutOfBounds,      // a length or pointer leads outside the available bytes
  prFailParsingLoop,      // decoding would not advance or would loop
  prFailPlausibleCheck,   // the plausibility check refused the data
  prFailSegmentedPayload, // the payload continues in other segments
  prNotParsed,            // the layer was not decoded
};

class tFrameParser {
public:
  // Stores the frame geometry; reads no frame byte. FrameData must stay valid for the parser's
  // life (the frame outlives the parse master and its parsers).
  tFrameParser(const std::uint8_t *FrameData, std::int32_t FrameOffset, std::int32_t DataLength,
               std::int32_t WireLength, std::int64_t FrameIndex) noexcept
      : priv_framedata(FrameData), priv_frameoffset(FrameOffset),
        priv_framelength(FrameData ? (DataLength > 0 ? DataLength : 0) : 0),
        priv_wirelength(WireLength), priv_frameindex(FrameIndex) {}
  virtual ~tFrameParser() = default;
  tFrameParser(const tFrameParser &) = delete;
  tFrameParser &operator=(const tFrameParser &) = delete;

  // A cheap test whether the bytes at FrameOffset can be this protocol.
  virtual bool checkIsPlausible() = 0;
  // Decodes the layer. On return OSILayer, LayerSize and NextAnchor are set (on failures as far
  // as the parser got).
  virtual tParseResult parse() = 0;

  std::uint8_t OSILayer() const noexcept { return priv_osilayer; }
  std::int64_t FrameIndex() const noexcept { return priv_frameindex; }
  void setFrameIndex(std::int64_t Value) noexcept { priv_frameindex = Value; }
  std::int32_t LayerSize() const noexcept { return prot_layersize; }
  std::int32_t FrameOffset() const noexcept { return priv_frameoffset; }
  const tProtocolAnchor &ParentAnchor() const noexcept { return priv_parentAnchor; }
  void setParentAnchor(const tProtocolAnchor &Value) noexcept { priv_parentAnchor = Value; }
  const tProtocolAnchor &NextAnchor() const noexcept { return priv_nextAnchor; }
  void setNextAnchor(const tProtocolAnchor &Value) noexcept { priv_nextAnchor = Value; }
  void setNextAnchor(std::int32_t HeaderType, std::int32_t Offset) noexcept {
    priv_nextAnchor.HeaderType = HeaderType;
    priv_nextAnchor.Offset = Offset;
  }
  // Last error noted by the byte readers; prSuccess while none failed.
  tParseResult LastErrorStatus() const noexcept { return prot_lasterrorstatus; }

  // Frame geometry.
  const std::uint8_t *FrameData() const noexcept { return priv_framedata; }
  std::int32_t FrameLength() const noexcept { return priv_framelength; } // captured bytes
  std::int32_t WireLength() const noexcept { return priv_wirelength; }

  // Diagnostic messages of this layer (rare; these build strings).
  void addDiagnosticMsg(tMsgSeverity Severity, std::int32_t MsgHandle);
  void addDiagnosticMsg(tMsgSeverity Severity, std::int32_t MsgHandle, std::string Param1);
  void addDiagnosticMsg(tMsgSeverity Severity, std::int32_t MsgHandle, std::string Param1,
                        std::string Param2);
  void addDiagnosticMsg(tMsgSeverity Severity, std::int32_t MsgHandle, std::string Param1,
                        std::string Param2, std::string Param3);
  void addDiagnosticMsg(tMsgSeverity Severity, std::int32_t MsgHandle, std::string Param1,
                        std::string Param2, std::string Param3, std::string Param4);
  void addDiagnosticMsg(const tDiagnosticMsg &Msg);
  std::int32_t getDiagnosticMsgCount() const noexcept {
    return static_cast<std::int32_t>(priv_diagnosticmsglist.size());
  }
  // Index from 1 to getDiagnosticMsgCount(); an index outside gives the empty message.
  tDiagnosticMsg getDiagnosticMsg(std::int32_t Index) const;
  void clearDiagnosticMsgList() noexcept { priv_diagnosticmsglist.clear(); }
  const tDiagnosticMsgList &DiagnosticMessages() const noexcept { return priv_diagnosticmsglist; }

protected:
  void setOSILayer(std::uint8_t Value) noexcept { priv_osilayer = Value; }

  // ---- Bounds-checked access to the captured bytes (offsets from the frame start) ----
  // All of them read through the frame's byte view; a read outside the captured bytes yields 0
  // (or nullptr, or zero-filled bytes) and notes prFailUndersize in prot_lasterrorstatus.

  // The captured bytes of the whole frame.
  tByteView FrameBytes() const noexcept {
    return tByteView(priv_framedata, static_cast<std::size_t>(priv_framelength));
  }
  // True when Count bytes starting at Offset are all captured.
  bool HasBytes(std::int64_t Offset, std::int64_t Count) const noexcept {
    return FrameBytes().has(Offset, Count);
  }
  // Captured bytes from Offset to the end of the capture; 0 when Offset is outside.
  std::int32_t BytesFrom(std::int64_t Offset) const noexcept {
    return static_cast<std::int32_t>(FrameBytes().remaining(Offset));
  }
  // Pointer to Count captured bytes at Offset, or nullptr when they are not all captured.
  const std::uint8_t *BytesAt(std::int64_t Offset, std::int64_t Count) noexcept {
    return noteFailure(FrameBytes().bytes(Offset, Count));
  }
  // Copies Count bytes at Offset to Dest; when they are not all captured, Dest is zero-filled
  // and false returned.
  bool CopyBytes(std::int64_t Offset, void *Dest, std::int32_t Count) noexcept {
    if (Count <= 0) return Count == 0;
    return noteFailure(FrameBytes().copy(Offset, Dest, static_cast<std::size_t>(Count)));
  }
  // Unsigned reads; big-endian (network order) unless named LE.
  std::uint8_t ReadU8(std::int64_t Offset) noexcept { return read<std::uint8_t>(Offset, true); }
  std::uint16_t ReadU16(std::int64_t Offset) noexcept { return read<std::uint16_t>(Offset, true); }
  std::uint32_t ReadU32(std::int64_t Offset) noexcept { return read<std::uint32_t>(Offset, true); }
  std::uint64_t ReadU64(std::int64_t Offset) noexcept { return read<std::uint64_t>(Offset, true); }
  std::uint16_t ReadU16LE(std::int64_t Offset) noexcept { return read<std::uint16_t>(Offset, false); }
  std::uint32_t ReadU32LE(std::int64_t Offset) noexcept { return read<std::uint32_t>(Offset, false); }
  std::uint64_t ReadU64LE(std::int64_t Offset) noexcept { return read<std::uint64_t>(Offset, false); }

  // Cursor readers: read at Offset and, unless Peek, advance Offset by the width (also after a
  // failed read). A read is valid when Offset + width <= FrameLength(); otherwise the result is
  // 0 and prFailUndersize is noted.
  std::uint8_t ReadByteAt(std::int32_t &Offset, bool Peek) noexcept;
  std::uint16_t ReadWordAt(std::int32_t &Offset, bool Peek, bool LittleEndian) noexcept;
  std::uint64_t ReadUInt64At(std::int32_t &Offset, bool Peek, bool LittleEndian) noexcept;

  std::int32_t prot_layersize = 0;                 // bytes of this layer's header
  tParseResult prot_lasterrorstatus = prSuccess;   // last error of the byte readers

private:
  template <typename T> T read(std::int64_t Offset, bool BigEndian) noexcept {
    T v;
    if (!FrameBytes().tryRead(Offset, BigEndian, v)) [[unlikely]]
      prot_lasterrorstatus = prFailUndersize;
    return v;
  }
  template <typename T> T noteFailure(T Result) noexcept {
    if (!Result) [[unlikely]]
      prot_lasterrorstatus = prFailUndersize;
    return Result;
  }

  std::uint8_t priv_osilayer = 0;
  const std::uint8_t *priv_framedata;
  std::int32_t priv_frameoffset;
  std::int32_t priv_framelength;
  std::int32_t priv_wirelength;
  std::int64_t priv_frameindex;
  tProtocolAnchor priv_parentAnchor{};
  tProtocolAnchor priv_nextAnchor{};
  tDiagnosticMsgList priv_diagnosticmsglist;
};

// Stack-like arena in which the parse master constructs the parsers of one frame. The first
// kInlineBytes live inside the arena object itself (so inside the master); further parsers go to
// heap blocks that the arena keeps for reuse until it is destroyed. Objects are destroyed in
// reverse order of creation; the most recent one can be released early (a layer that failed).
class tParserArena {
public:
  static constexpr std::size_t kInlineBytes = 4096;
  static constexpr std::size_t kBlockBytes = 16384;

  tParserArena() noexcept = default;
  ~tParserArena();
  tParserArena(const tParserArena &) = delete;
  tParserArena &operator=(const tParserArena &) = delete;

  // Constructs a T (a tFrameParser) in the arena. When the constructor throws, the arena is left
  // as it was and the exception passes on.
  template <typename T, typename... Args> T *create(Args &&...args) {
    static_assert(std::is_base_of_v<tFrameParser, T>);
    static_assert(alignof(T) <= kAlign);
    const tMark m = mark();
    void *mem = allocate(sizeof(T));
    T *obj;
    try {
      obj = ::new (mem) T(std::forward<Args>(args)...);
    } catch (...) {
      rewind(m);
      throw;
    }
    record(obj, m);
    return obj;
  }
  // Destroys the most recently created object, which must be P, and gives its space back.
  // Does nothing when P is not the most recent object.
  void releaseLast(tFrameParser *P) noexcept;
  // Destroys every object, newest first. Heap blocks are kept for reuse.
  void clear() noexcept;
  std::size_t LiveCount() const noexcept { return priv_livecount; }

private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  struct tBlock {
    tBlock *prev;      // block in use before this one (nullptr: the inline storage)
    std::size_t size;  // usable bytes after the header
  };
  struct tMark {
    std::size_t top;
    tBlock *block;
  };
  struct tLive {
    tFrameParser *obj;
    tMark before;
  };
  static constexpr std::size_t kHeader = (sizeof(tBlock) + kAlign - 1) & ~(kAlign - 1);
  static std::size_t alignUp(std::size_t n) noexcept { return (n + kAlign - 1) & ~(kAlign - 1); }
  tMark mark() const noexcept { return {priv_top, priv_block}; }
  void rewind(tMark m) noexcept;
  void *allocate(std::size_t n);
  void record(tFrameParser *obj, tMark before);
  tLive &liveAt(std::size_t i) noexcept {
    return i < kInlineLive ? priv_liveinline[i] : priv_liveheap[i - kInlineLive];
  }

  alignas(kAlign) unsigned char priv_inline[kInlineBytes];
  tBlock *priv_block = nullptr; // current heap block; nullptr while in the inline storage
  tBlock *priv_spare = nullptr; // blocks given back, kept for reuse (linked through prev)
  std::size_t priv_top = 0;     // bytes used in the current storage
  static constexpr std::size_t kInlineLive = 16;
  tLive priv_liveinline[kInlineLive];
  tLive *priv_liveheap = nullptr; // entries from kInlineLive on
  std::size_t priv_liveheapcap = 0;
  std::size_t priv_livecount = 0;
};
