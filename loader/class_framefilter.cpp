// Capture filters compiled by libpcap and run on frames read from files.
#include "loader/class_framefilter.h"

#include "base/class_rawframe.h"

#include <pcap/pcap.h>

std::atomic<const tFrameFilter *> tFrameFilter::priv_RunFilter{nullptr};

struct tFrameFilter::tProgram {
  std::uint32_t LinkType = 0;
  bool Compiled = false; // false: the expression does not apply to the link type
  bpf_program Program{};
  std::string Error;
  const tProgram *Next = nullptr;
};

namespace {

// The snap length the programs are compiled for: the largest a frame holds.
constexpr int kFilterSnapLength = 262'144;

// Compiles Expression for DataLinkType into Program; false with libpcap's message in Error.
bool CompileFor(const std::string &Expression, int DataLinkType, bpf_program &Program, std::string &Error) {
  pcap_t *dead = pcap_open_dead(DataLinkType, kFilterSnapLength);
  if (dead == nullptr) {
    Error = "libpcap cannot compile filters";
    return false;
  }
  const bool ok = pcap_compile(dead, &Program, Expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
  if (!ok) Error = pcap_geterr(dead);
  pcap_close(dead);
  return ok;
}

} // namespace

int DataLinkTypeOf(std::uint32_t LinkType) {
  // The LINKTYPE_ values that are not their DLT_ values (pcap-linktype(7)); the others are the same.
  switch (LinkType) {
  case 101: return DLT_RAW;            // LINKTYPE_RAW
  case 100: return DLT_ATM_RFC1483;    // LINKTYPE_ATM_RFC1483
  case 102: return DLT_SLIP_BSDOS;
  case 103: return DLT_PPP_BSDOS;
  case 106: return DLT_ATM_CLIP;
  case 50: return DLT_PPP_SERIAL;      // LINKTYPE_PPP_HDLC
  case 51: return DLT_PPP_ETHER;
  default: return static_cast<int>(LinkType);
  }
}

std::unique_ptr<tFrameFilter> tFrameFilter::Compile(const std::string &Expression, std::string &Error) {
  bpf_program program{};
  if (!CompileFor(Expression, DLT_EN10MB, program, Error)) return nullptr;
  pcap_freecode(&program);
  return std::unique_ptr<tFrameFilter>(new tFrameFilter(Expression));
}

tFrameFilter::~tFrameFilter() {
  for (const tProgram *p = priv_Programs.load(); p != nullptr;) {
    const tProgram *next = p->Next;
    if (p->Compiled) pcap_freecode(const_cast<bpf_program *>(&p->Program));
    delete p;
    p = next;
  }
}

const tFrameFilter::tProgram &tFrameFilter::ProgramFor(std::uint32_t LinkType) const {
  for (const tProgram *p = priv_Programs.load(std::memory_order_acquire); p != nullptr; p = p->Next)
    if (p->LinkType == LinkType) return *p;
  const std::lock_guard<std::mutex> lock(priv_CompileLock);
  // Another thread may have compiled it meanwhile.
  for (const tProgram *p = priv_Programs.load(std::memory_order_acquire); p != nullptr; p = p->Next)
    if (p->LinkType == LinkType) return *p;
  auto *made = new tProgram;
  made->LinkType = LinkType;
  made->Compiled = CompileFor(priv_Expression, DataLinkTypeOf(LinkType), made->Program, made->Error);
  made->Next = priv_Programs.load(std::memory_order_relaxed);
  priv_Programs.store(made, std::memory_order_release);
  return *made;
}

bool tFrameFilter::CompilesFor(std::uint32_t LinkType, std::string &Error) const {
  const tProgram &program = ProgramFor(LinkType);
  Error = program.Error;
  return program.Compiled;
}

bool tFrameFilter::Matches(const tRawFrame &Frame) const {
  const tProgram &program = ProgramFor(Frame.LinkType());
  if (!program.Compiled || Frame.Data() == nullptr) return false;
  pcap_pkthdr header{};
  header.caplen = Frame.FrameSize();
  header.len = Frame.WireSize() < Frame.FrameSize() ? Frame.FrameSize() : Frame.WireSize();
  return pcap_offline_filter(&program.Program, &header, Frame.Data()) != 0;
}

tFrameFilter::tUse::tUse(const tFrameFilter *Filter) : priv_Previous(priv_RunFilter.load()) {
  priv_RunFilter.store(Filter, std::memory_order_release);
}

tFrameFilter::tUse::~tUse() { priv_RunFilter.store(priv_Previous, std::memory_order_release); }
