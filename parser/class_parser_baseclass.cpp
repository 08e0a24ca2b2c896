/*
 * Implements the parser base's diagnostic list and cursor readers, and the storage of the parser
 * arena. The arena bumps priv_top through its inline buffer and then through heap blocks. Each
 * created object is recorded with the mark taken before its allocation, so releaseLast and clear
 * can destroy objects newest first and rewind to that mark, which returns newer blocks to the
 * spare list for reuse.
 */
#include "parser/class_parser_baseclass.h"

#include <cstdlib>

// ---- tFrameParser ----

void tFrameParser::addDiagnosticMsg(tMsgSeverity Severity, std::int32_t MsgHandle) {
  priv_diagnosticmsglist.emplace_back().initialize(Severity, MsgHandle);
}

void tFrameParser::addDiagnosticMsg(tMsgSeverity Severity, std::int32_t MsgHandle, std::string Param1) {
  priv_diagnosticmsglist.emplace_back().initialize(Severity, MsgHandle, std::move(Param1));
}

void tFrameParser::addDiagnosticMsg(tMsgSeverity Severity, std::int32_t MsgHandle, std::string Param1,
                                    std::string Param2) {
  priv_diagnosticmsglist.emplace_back().initialize(Severity, MsgHandle, std::move(Param1),
                                                   std::move(Param2));
}

void tFrameParser::addDiagnosticMsg(tMsgSeverity Severity, std::int32_t MsgHandle, std::string Param1,
                                    std::string Param2, std::string Param3) {
  priv_diagnosticmsglist.emplace_back().initialize(Severity, MsgHandle, std::move(Param1),
                                                   std::move(Param2), std::move(Param3));
}

void tFrameParser::addDiagnosticMsg(tMsgSeverity Severity, std::int32_t MsgHandle, std::string Param1,
                                    std::string Param2, std::string Param3, std::string Param4) {
  priv_diagnosticmsglist.emplace_back().initialize(Severity, MsgHandle, std::move(Param1),
                                                   std::move(Param2), std::move(Param3),
                                                   std::move(Param4));
}

void tFrameParser::addDiagnosticMsg(const tDiagnosticMsg &Msg) { priv_diagnosticmsglist.push_back(Msg); }

tDiagnosticMsg tFrameParser::getDiagnosticMsg(std::int32_t Index) const {
  // Indexing starts at 1, so Index 0 and any index above the count give a default message.
  if (Index < 1 || Index > getDiagnosticMsgCount()) return tDiagnosticMsg{};
  return priv_diagnosticmsglist[static_cast<std::size_t>(Index - 1)];
}

std::uint8_t tFrameParser::ReadByteAt(std::int32_t &Offset, bool Peek) noexcept {
  const std::uint8_t v = ReadU8(Offset);
  // The cursor advances even after a failed read, so a caller's loop keeps moving past the end.
  if (!Peek) Offset += 1;
  return v;
}

std::uint16_t tFrameParser::ReadWordAt(std::int32_t &Offset, bool Peek, bool LittleEndian) noexcept {
  const std::uint16_t v = LittleEndian ? ReadU16LE(Offset) : ReadU16(Offset);
  if (!Peek) Offset += 2;
  return v;
}

std::uint64_t tFrameParser::ReadUInt64At(std::int32_t &Offset, bool Peek, bool LittleEndian) noexcept {
  const std::uint64_t v = LittleEndian ? ReadU64LE(Offset) : ReadU64(Offset);
  if (!Peek) Offset += 8;
  return v;
}

// ---- tParserArena ----

tParserArena::~tParserArena() {
  // clear rewinds to the empty mark, which moves every heap block onto the spare list, so freeing
  // the spare list releases them all.
  clear();
  while (priv_spare) {
    tBlock *b = priv_spare;
    priv_spare = b->prev;
    std::free(b);
  }
  std::free(priv_liveheap);
}

void tParserArena::rewind(tMark m) noexcept {
  // A null block in the mark stands for the inline storage, so in that case the loop gives back
  // every heap block.
  while (priv_block != m.block && priv_block) {
    tBlock *b = priv_block;
    priv_block = b->prev;
    b->prev = priv_spare;
    priv_spare = b;
  }
  priv_top = m.top;
}

void *tParserArena::allocate(std::size_t n) {
  // Rounding every size up to kAlign keeps each following object aligned; with a kAlign of 16, a
  // 40-byte request takes 48.
  const std::size_t need = alignUp(n);
  unsigned char *base = priv_block ? reinterpret_cast<unsigned char *>(priv_block) + kHeader : priv_inline;
  const std::size_t cap = priv_block ? priv_block->size : kInlineBytes;
  if (priv_top + need <= cap) {
    void *p = base + priv_top;
    priv_top += need;
    return p;
  }
  tBlock *b = nullptr;
  // Only the spare block on top of the list is tried; when it is too small, a new block is
  // allocated and that spare stays listed.
  if (priv_spare && priv_spare->size >= need) {
    b = priv_spare;
    priv_spare = b->prev;
  } else {
    const std::size_t size = need > kBlockBytes ? need : kBlockBytes;
    b = static_cast<tBlock *>(std::malloc(kHeader + size));
    if (!b) throw std::bad_alloc();
    b->size = size;
  }
  b->prev = priv_block;
  priv_block = b;
  // The new block starts with this object; room left in the previous storage stays unused until a
  // rewind returns to it.
  priv_top = need;
  return reinterpret_cast<unsigned char *>(b) + kHeader;
}

void tParserArena::record(tFrameParser *obj, tMark before) {
  if (priv_livecount >= kInlineLive) {
    const std::size_t idx = priv_livecount - kInlineLive;
    if (idx >= priv_liveheapcap) {
      // Entries beyond the 16 inline ones go to a heap array that starts at 64 entries and
      // doubles.
      const std::size_t cap = priv_liveheapcap ? priv_liveheapcap * 2 : 64;
      void *p = std::realloc(priv_liveheap, cap * sizeof(tLive));
      if (!p) {
        // On failure the object is destroyed and its space rewound before throwing, so create
        // leaves the arena as it was.
        obj->~tFrameParser();
        rewind(before);
        throw std::bad_alloc();
      }
      priv_liveheap = static_cast<tLive *>(p);
      priv_liveheapcap = cap;
    }
  }
  liveAt(priv_livecount) = tLive{obj, before};
  ++priv_livecount;
}

void tParserArena::releaseLast(tFrameParser *P) noexcept {
  if (priv_livecount == 0) return;
  tLive &l = liveAt(priv_livecount - 1);
  if (l.obj != P) return;
  const tMark before = l.before;
  P->~tFrameParser();
  --priv_livecount;
  rewind(before);
}

void tParserArena::clear() noexcept {
  while (priv_livecount > 0) {
    tLive &l = liveAt(priv_livecount - 1);
    l.obj->~tFrameParser();
    --priv_livecount;
  }
  rewind(tMark{0, nullptr});
}
