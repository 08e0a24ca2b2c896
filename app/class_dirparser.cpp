// File discovery: the walk of a directory for the names that match a file mask, and the
// directory listings that the walks share.
#include "app/class_dirparser.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <tuple>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char cPathDelim = '/';

char UpCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameText(const std::string &a, const std::string &b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (UpCase(a[i]) != UpCase(b[i]))
      return false;
  return true;
}

// Plain wildcard match: '*' any run (also empty), '?' one character, letters case-insensitive.
// Greedy with a single backtrack point, so the cost stays linear in practice and never recurses.
bool WildcardMatch(const std::string &Name, std::size_t NameLen, const std::string &Mask,
                   std::size_t MaskLen) {
  std::size_t i = 0, j = 0;
  std::size_t star = std::string::npos, mark = 0;
  while (i < NameLen) {
    if (j < MaskLen && Mask[j] == '*') {
      star = j++;
      mark = i;
    } else if (j < MaskLen && (Mask[j] == '?' || UpCase(Mask[j]) == UpCase(Name[i]))) {
      ++i;
      ++j;
    } else if (star != std::string::npos) {
      j = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (j < MaskLen && Mask[j] == '*')
    ++j;
  return j == MaskLen;
}

// Names compared with letters folded to upper case, byte by byte, a prefix first.
bool FoldedBefore(const std::string &a, const std::string &b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(UpCase(x)) < static_cast<unsigned char>(UpCase(y));
  });
}

// A mask without wildcards (nor a delimiter): it matches one name, in any letter case.
bool IsPlainName(const std::string &Mask) {
  return !Mask.empty() && Mask.find_first_of("*?/") == std::string::npos;
}

// Directory order: names compared with letters folded to upper case (the order of a
// case-insensitive file system), ties broken byte-wise so the order is total. It refines
// FoldedBefore: names equal but for letter case are neighbours.
bool NameBefore(const std::string &a, const std::string &b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char ca = static_cast<unsigned char>(UpCase(a[i]));
    const unsigned char cb = static_cast<unsigned char>(UpCase(b[i]));
    if (ca != cb)
      return ca < cb;
  }
  if (a.size() != b.size())
    return a.size() < b.size();
  return a < b;
}

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string Trim(const std::string &s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b]))
    ++b;
  while (e > b && IsBlank(s[e - 1]))
    --e;
  return s.substr(b, e - b);
}

std::string CurrentDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() > (1u << 20))
      return std::string();
    buf.resize(buf.size() * 2);
  }
}

struct tDirCloser {
  void operator()(DIR *d) const { closedir(d); }
};

std::atomic<std::uint64_t> directoriesRead{0};

// Reads the entries of the open directory Dir into Listing, in directory order.
void ReadEntries(DIR *Dir, tDirListing &Listing) {
  while (const dirent *e = readdir(Dir)) {
    const std::string name(e->d_name);
    if (name == "." || name == "..")
      continue;
    Listing.Entries.push_back({name, e->d_type});
  }
  std::sort(Listing.Entries.begin(), Listing.Entries.end(),
            [](const tDirListing::tEntry &a, const tDirListing::tEntry &b) { return NameBefore(a.Name, b.Name); });
  Listing.Read = true;
  directoriesRead.fetch_add(1, std::memory_order_relaxed);
}

// Whether the directory entry E, whose full name is Full, is a regular file (IsFile) or a
// directory; a symbolic link (or an entry of unknown type) is looked at through stat.
bool EntryIs(const std::string &Full, const tDirListing::tEntry &E, bool IsFile) {
  if (E.Type != DT_UNKNOWN && E.Type != DT_LNK)
    return E.Type == (IsFile ? DT_REG : DT_DIR);
  struct stat st;
  return stat(Full.c_str(), &st) == 0 && (IsFile ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode));
}

} // namespace

std::uint64_t DirectoriesRead() { return directoriesRead.load(std::memory_order_relaxed); }

const tDirListing *tDirListings::Find(const std::string &Dir) {
  struct stat st;
  if (stat(Dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return nullptr;
  const auto key = std::make_pair(static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  const auto [at, fresh] = priv_Listings.try_emplace(key);
  tDirListing &listing = at->second;
  if (fresh) {
    listing.Device = key.first;
    listing.Inode = key.second;
    if (std::unique_ptr<DIR, tDirCloser> dir(opendir(Dir.c_str())); dir)
      ReadEntries(dir.get(), listing);
  }
  return &listing;
}

bool MatchesFileMask(const std::string &Name, const std::string &Mask) {
  if (WildcardMatch(Name, Name.size(), Mask, Mask.size()))
    return true;
  // A trailing ".*" also matches the end of a name that has no extension there.
  const std::size_t ml = Mask.size();
  return ml >= 2 && Mask[ml - 2] == '.' && Mask[ml - 1] == '*' &&
         WildcardMatch(Name, Name.size(), Mask, ml - 2);
}

std::string ExtractFileExt(const std::string &Filename) {
  const std::size_t pos = Filename.find_last_of("./");
  if (pos == std::string::npos || Filename[pos] != '.')
    return std::string();
  return Filename.substr(pos);
}

tDirParser::tDirParser(const std::string &BaseDirectory, const std::string &FileMask,
                       bool ScanRecursive)
    : prot_BaseDir(BaseDirectory), prot_FileMask(FileMask), prot_Recursive(ScanRecursive) {
  if (!prot_BaseDir.empty() && prot_BaseDir.back() != cPathDelim)
    prot_BaseDir += cPathDelim;
}

void tDirParser::execute() {
  if (prot_FileMask.empty())
    prot_FileMask = "*.*";
  if (prot_BaseDir.empty())
    prot_BaseDir = CurrentDirectory();
  Scan();
  if (!prot_ProcessPerDir)
    for (const std::string &name : prot_FileList)
      ProcessFile(name);
}

void tDirParser::Scan() {
  prot_FileList.clear();
  if (prot_BaseDir.empty())
    return;
  if (prot_BaseDir.back() != cPathDelim)
    prot_BaseDir += cPathDelim;
  if (!prot_Recursive && FoundAsNamed())
    return;
  tDirListings own;
  tVisitedDirs visited;
  ScanDirectory(prot_BaseDir, visited, priv_Listings != nullptr ? *priv_Listings : own);
}

bool tDirParser::FoundAsNamed() {
  if (!IsPlainName(prot_FileMask))
    return false;
  const std::string full = prot_BaseDir + prot_FileMask;
  struct stat st;
  if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  AddFoundFile(full);
  if (prot_ProcessPerDir)
    ProcessFile(full);
  return true;
}

void tDirParser::ScanDirectory(const std::string &Dir, tVisitedDirs &Visited, tDirListings &Listings) {
  const tDirListing *listing = Listings.Find(Dir);
  if (listing != nullptr && listing->Read && !Visited.emplace(listing->Device, listing->Inode).second)
    return;
  if (EventOnScanDirectory)
    EventOnScanDirectory(this, Dir);
  if (listing == nullptr || !listing->Read)
    return;

  AddMatchingFiles(Dir, *listing);
  if (!prot_Recursive)
    return;
  // Then every subdirectory that is not hidden, depth first, whatever the mask says.
  for (const tDirListing::tEntry &e : listing->Entries) {
    if (e.Name.empty() || e.Name[0] == '.')
      continue;
    const std::string full = Dir + e.Name;
    if (EntryIs(full, e, false))
      ScanDirectory(full + cPathDelim, Visited, Listings);
  }
}

void tDirParser::AddMatchingFiles(const std::string &Dir, const tDirListing &Listing) {
  // Files first: every regular file (or link to one) whose name matches the mask. A plain name
  // matches only the names equal to it but for letter case, which directory order keeps together.
  auto first = Listing.Entries.begin(), last = Listing.Entries.end();
  if (IsPlainName(prot_FileMask))
    std::tie(first, last) = std::equal_range(
        first, last, tDirListing::tEntry{prot_FileMask, DT_UNKNOWN},
        [](const tDirListing::tEntry &a, const tDirListing::tEntry &b) { return FoldedBefore(a.Name, b.Name); });
  for (auto e = first; e != last; ++e) {
    if (e->Type == DT_DIR || !MatchesFileMask(e->Name, prot_FileMask))
      continue;
    const std::string full = Dir + e->Name;
    if (!EntryIs(full, *e, true))
      continue;
    AddFoundFile(full);
    if (prot_ProcessPerDir)
      ProcessFile(full);
  }
}

std::string tDirParser::getFileName(int Index) const {
  if (Index < 1 || Index > FileCount())
    return std::string();
  return prot_FileList[static_cast<std::size_t>(Index - 1)];
}

void tDirParser::AddFoundFile(const std::string &Filename) {
  if (EventOnAddFile)
    EventOnAddFile(this, Filename);
  if (prot_validExtensions.empty()) {
    prot_FileList.push_back(Filename);
    return;
  }
  const std::string ext = ExtractFileExt(Filename);
  if (ext.empty())
    return;
  const std::string bare = ext.substr(1);
  for (const std::string &valid : prot_validExtensions)
    if (SameText(valid, bare)) {
      prot_FileList.push_back(Filename);
      return;
    }
}

void tDirParser::ProcessFile(const std::string &) {}

void tDirParser::BulkSetValidExtensions(const std::string &Extensions, const std::string &Separator,
                                        bool IncludesDot) {
  prot_validExtensions.clear();
  if (Trim(Extensions).empty() || Extensions == Separator)
    return;
  std::vector<std::string> parts;
  if (Separator.empty()) {
    parts.push_back(Extensions);
  } else {
    std::size_t start = 0;
    for (;;) {
      const std::size_t pos = Extensions.find(Separator, start);
      if (pos == std::string::npos) {
        parts.push_back(Extensions.substr(start));
        break;
      }
      parts.push_back(Extensions.substr(start, pos - start));
      start = pos + Separator.size();
    }
  }
  for (const std::string &part : parts) {
    std::string entry = Trim(part);
    if (IncludesDot)
      entry.erase(std::remove(entry.begin(), entry.end(), '.'), entry.end());
    prot_validExtensions.push_back(entry);
  }
}
