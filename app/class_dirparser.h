// File discovery: turns a base directory and a file mask into an ordered list of file names,
// optionally descending into subdirectories.
//
// Wildcards follow the Windows rules on every platform: `*` matches any run of characters, `?`
// exactly one, letters compare without regard to case, and a mask ending in ".*" also matches a
// name without an extension (so "*.*" matches every name). Entries of each directory are taken in
// a fixed order (names compared case-insensitively, ties broken byte-wise), so the list is the same
// on every run. Names beginning with "." count as hidden: such files are listed when the mask
// matches them, such subdirectories are never entered.
//
// A directory is read once: parsers that share a tDirListings (the expansion of a command line's
// file arguments) take its entries from there, and a plain name (no wildcard) without recursion
// is looked up as it is, without reading its directory at all.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class tDirParser;

using tOnAddFile = std::function<void(tDirParser *Sender, const std::string &Filename)>;
using tOnScanDirectory = std::function<void(tDirParser *Sender, const std::string &Path)>;

// True when Name matches the wildcard Mask (Windows rules, see above).
bool MatchesFileMask(const std::string &Name, const std::string &Mask);

// The extension of a file name: from its last dot on, provided that dot lies after the last path
// delimiter; empty when there is none.
std::string ExtractFileExt(const std::string &Filename);

// The entries of one directory, read once.
struct tDirListing {
  struct tEntry {
    std::string Name;
    unsigned char Type; // the entry's d_type (DT_REG, DT_DIR, DT_LNK, DT_UNKNOWN ...)
  };
  unsigned long long Device = 0, Inode = 0; // the directory's identity
  bool Read = false;           // false: it is a directory but could not be opened
  std::vector<tEntry> Entries; // in directory order (see above), without "." and ".."
};

// The directories read for one or more scans, each read at most once: a directory is found by
// its device and inode, whatever the path that names it. Nothing is read again, so a directory
// that changes meanwhile is seen as it was first read.
class tDirListings {
public:
  // The directory that Dir names (with or without a trailing delimiter), read on its first
  // request; nullptr when Dir names no directory.
  const tDirListing *Find(const std::string &Dir);

private:
  std::map<std::pair<unsigned long long, unsigned long long>, tDirListing> priv_Listings;
};

// The directories this process has read (opened and listed) so far: what the scans cost.
std::uint64_t DirectoriesRead();

class tDirParser {
public:
  tOnAddFile EventOnAddFile;
  tOnScanDirectory EventOnScanDirectory;

  tDirParser() = default;
  // The base directory is stored with a trailing path delimiter (added when missing and the
  // directory is not empty).
  tDirParser(const std::string &BaseDirectory, const std::string &FileMask, bool ScanRecursive);
  virtual ~tDirParser() = default;

  tDirParser(const tDirParser &) = delete;
  tDirParser &operator=(const tDirParser &) = delete;

  // Fills the file list; every call clears it first. An empty mask means "*.*", an empty base
  // directory the process's current directory. A directory that does not exist or cannot be
  // read contributes nothing. Without recursion, a mask without "*" and "?" that names a regular
  // file (or a link to one) as it is gives that file alone, and no directory is read (nor
  // offered to OnScanDirectory); only a name not found so is compared with the directory's
  // names without regard to case.
  void execute();

  // Directories are read through Listings, shared with other parsers and kept by the caller for
  // as long as they are; nullptr (the default): each execute reads them anew.
  void setListings(tDirListings *Listings) { priv_Listings = Listings; }

  // The 1-based entry of the file list; empty for an index below 1 or above FileCount.
  std::string getFileName(int Index) const;
  int FileCount() const { return static_cast<int>(prot_FileList.size()); }

  // Replaces ValidExtensions with the entries of the Separator-separated list Extensions, each
  // trimmed of surrounding blanks; with IncludesDot every "." is removed from the entries.
  void BulkSetValidExtensions(const std::string &Extensions, const std::string &Separator,
                              bool IncludesDot);

  const std::string &BaseDirectory() const { return prot_BaseDir; }
  void setBaseDirectory(const std::string &Value) { prot_BaseDir = Value; }
  const std::string &FileMask() const { return prot_FileMask; }
  void setFileMask(const std::string &Value) { prot_FileMask = Value; }
  bool IncludeSubDirs() const { return prot_Recursive; }
  void setIncludeSubDirs(bool Value) { prot_Recursive = Value; }
  bool ProcessFileInDir() const { return prot_ProcessPerDir; }
  void setProcessFileInDir(bool Value) { prot_ProcessPerDir = Value; }
  // Accepted extensions without the dot, compared without regard to case; empty accepts all.
  std::vector<std::string> &ValidExtensions() { return prot_validExtensions; }
  const std::vector<std::string> &ValidExtensions() const { return prot_validExtensions; }
  tOnAddFile &OnAddFile() { return EventOnAddFile; }
  tOnScanDirectory &OnScanDirectory() { return EventOnScanDirectory; }

protected:
  // Offered every file the mask matches, with its directory; applies the extension filter.
  virtual void AddFoundFile(const std::string &Filename);
  // Per-file hook, called after the scan (or during it with ProcessFileInDir); does nothing here.
  virtual void ProcessFile(const std::string &Filename);

  std::string prot_BaseDir;
  std::string prot_FileMask;
  bool prot_Recursive = true;
  bool prot_ProcessPerDir = false;
  std::vector<std::string> prot_validExtensions;
  std::vector<std::string> prot_FileList;
  std::vector<std::string> prot_IgnorePathList;

private:
  // Device and inode of every directory entered during one scan; a directory reached a second
  // time (through a symbolic link) is not scanned again, so link cycles end.
  using tVisitedDirs = std::set<std::pair<unsigned long long, unsigned long long>>;
  void Scan();
  // The plain name of the mask, as it is, in the base directory: true when it names a file.
  bool FoundAsNamed();
  void ScanDirectory(const std::string &Dir, tVisitedDirs &Visited, tDirListings &Listings);
  // Offers the entries of Listing (the directory Dir) that match the mask.
  void AddMatchingFiles(const std::string &Dir, const tDirListing &Listing);

  tDirListings *priv_Listings = nullptr;
};
