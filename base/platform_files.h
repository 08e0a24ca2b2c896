// Files the program writes whole, made safely on POSIX systems: a file is written under an
// unpredictable temporary name beside its target and renamed onto it only when every byte reached
// the disk, so a full disk, a size limit or a kill leaves the old file (or none) and never a
// fragment. Also what a name refers to (to tell whether two names are the same file, however
// they are spelled) and whether a target may be written at all, found without opening it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <sys/types.h>

// A file written whole and put in place of Target at once.
//
//   tAtomicOutputFile file(Target);          // creates the temporary file beside Target
//   if (!file.Created()) ... file.Error() ...
//   file.Write(Bytes, Size);                 // or file.Stream() << ...
//   if (!file.Commit()) ... file.Error() ... // renames it onto Target
//
// The temporary file is created in the folder of Target (of the file Target links to, when it is
// a symbolic link: that file is replaced and the link kept) with a random name that begins with
// "." and Target's name, never through an existing name or link (O_EXCL | O_NOFOLLOW), not
// inherited by programs the process starts, and with the permissions of a new file (0666 less the
// umask). The first error of any write sticks: later writes do nothing, and Commit fails. Commit
// writes what the stream holds, flushes the file to the disk, closes it and renames it onto Target;
// without Commit (an error, an exception) the destructor removes the temporary file. Error() is
// then "Cannot create file \"Target\": <system error>" or "Cannot write file \"Target\": <system
// error>". Writing a file larger than RLIMIT_FSIZE fails with EFBIG only when SIGXFSZ is ignored,
// as the program does; otherwise the signal ends the process (and the target is untouched).
class tAtomicOutputFile {
public:
  // Replace false: Commit fails (EEXIST) when Target has come into existence meanwhile, instead
  // of replacing it.
  explicit tAtomicOutputFile(std::string Target, bool Replace = true);
  ~tAtomicOutputFile();
  tAtomicOutputFile(const tAtomicOutputFile &) = delete;
  tAtomicOutputFile &operator=(const tAtomicOutputFile &) = delete;

  // Whether the temporary file was created (false after an error; Error() says why).
  bool Created() const { return priv_Fd >= 0 || priv_Committed; }
  // Appends Size bytes (all of them, or the error sticks). False once an error happened.
  bool Write(const void *Bytes, std::size_t Size) noexcept;
  // A stream that writes to the file through a buffer; it goes bad with the first error.
  std::ostream &Stream();
  // Puts the file in place of Target; false (with Error()) when anything failed, and the
  // temporary file is then removed.
  bool Commit();
  // Whether no error happened so far.
  bool Good() const { return priv_Error.empty(); }
  const std::string &Error() const { return priv_Error; }
  const std::string &Target() const { return priv_Target; }
  // The temporary file's name ("" before it is created and after Commit or its removal).
  const std::string &TemporaryName() const { return priv_TempName; }

private:
  class tBuffer;
  void Fail(const char *What, int Errno);
  void Discard() noexcept;

  std::string priv_Target;
  std::string priv_TempName;
  std::string priv_Final; // Target with its symbolic links followed: the name renamed onto
  std::string priv_Error;
  int priv_Fd = -1;
  bool priv_Replace = true;
  bool priv_Committed = false;
  std::unique_ptr<tBuffer> priv_Buffer;
  std::unique_ptr<std::ostream> priv_Stream;
};

// Creates a new file beside Target (in its folder) under an unpredictable hidden name made from
// Target's, ".NAME.<12 letters and digits>.tmp", as CreateNewFile makes it, and holds a lock on it
// while the descriptor is open; returns the descriptor and the name in TempName, or -1 with errno
// set (the folder's error: not there, no permission).
int CreateTemporaryFileBeside(const std::string &Target, std::string &TempName) noexcept;

// Removes the temporary files that writers which are no longer running (killed, or ended by a
// failure of the machine) left in Folder beside the targets whose names Mine accepts: those
// that no process holds locked. Returns how many it removed. A writer that closed its file
// between writes, to keep few files open, holds no lock meanwhile: only a writer of the same
// target, which is the one that would replace it, may remove it.
std::size_t RemoveAbandonedTemporaryFiles(const std::string &Folder,
                                          const std::function<bool(std::string_view Target)> &Mine) noexcept;

// Opens a file that does not exist yet for writing: never an existing file, never through a
// symbolic link, not inherited by programs the process starts, with 0666 less the umask. Returns
// the descriptor, or -1 with errno set (EEXIST for any existing name, a dangling link too).
int CreateNewFile(const std::string &Name) noexcept;

// Path with the symbolic links of its last name followed (a relative link is taken from the
// link's folder), up to 40 of them: the name that opening Path would write. A name that is no
// link is returned as it is.
std::string FollowLinks(const std::string &Path);

// What a name refers to: an existing file by device and inode (through symbolic links, so a hard
// link, a symbolic link and any spelling of the path are the same file), a name not there yet by
// its folder's device and inode and its last name.
struct tFileIdentity {
  bool Exists = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  std::string Name; // the last name when not Exists
  friend bool operator==(const tFileIdentity &, const tFileIdentity &) = default;
};

// The identity of Path, or nothing when neither it nor its folder can be found.
std::optional<tFileIdentity> FileIdentity(const std::string &Path);

// Whether A and B name the same file, existing or to be created. False when either cannot be found.
bool SameFile(const std::string &A, const std::string &B);

// Whether the program may write Target, found with lstat and stat only (a named pipe or a device is
// never opened, so nothing waits): a new name may be written; an existing regular file only with
// Force; a symbolic link only with Force, and then as the file it links to; a folder, named pipe,
// device or socket never.
enum class tTargetCheck {
  Writable,     // may be written
  Exists,       // an existing file, without Force
  SymbolicLink, // a symbolic link, without Force
  Folder,
  NamedPipe,
  Device,
  Socket
};
tTargetCheck CheckOutputTarget(const std::string &Target, bool Force);
