// Output files that never end half-written.
//
// A regular file (or a name that does not exist yet) is written to a fresh temporary file made
// with mkstemp in the same directory and renamed over the destination once everything is
// written; on an error, an exception or SIGINT/SIGTERM the temporary file is removed. A symlink
// is followed, so its target is what gets replaced. Standard output ("-", /dev/stdout), FIFOs,
// character devices such as /dev/null and anything else that is not a regular file are written
// directly and never replaced or removed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace lowvox::cli {

class OutputFile {
 public:
  // Opens the output; throws DataError when it cannot be written.
  explicit OutputFile(const std::string& path);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return path_; }
  // True when the output is a regular file (seekable, written through a temporary file).
  bool regular() const { return !tempPath_.empty(); }
  // Closes the output and moves the temporary file into place.
  void Commit();

 private:
  void RefuseTerminal() const;

  std::string path_;      // as given
  std::string target_;    // the file to replace (symlinks resolved)
  std::string tempPath_;  // empty for direct outputs
  int fd_ = -1;
  bool ownsFd_ = false;
};

// Makes SIGINT/SIGTERM/SIGHUP remove the temporary outputs before the process dies of them (a
// thread of its own takes them; call first thing in main, before any other thread starts), and
// ignores SIGPIPE so that a closed pipe shows up as a write error.
void InstallSignalHandlers();

// A closed pipe at the output: removes the temporary outputs and ends the process the way an
// unhandled SIGPIPE does (no message, status 128 + SIGPIPE), as sox and opusdec end.
[[noreturn]] void DieOfBrokenPipe();

// Follows a chain of symlinks to the path they finally name (which need not exist yet).
std::string ResolveLinks(std::string path);

// Identity of an existing file (device and inode), following symlinks; false when it does not
// exist or is not a file system object the tool could read from or write to.
bool FileIdentity(const std::string& path, dev_t& device, ino_t& inode);

// Refuses (DataError) an output that is the same file as the input, before anything is read.
void CheckNotSameFile(const std::string& input, const std::string& output);

// Writes all bytes to fd; throws DataError naming `name` on failure.
void WriteAll(int fd, const void* data, std::size_t bytes, const std::string& name);

}  // namespace lowvox::cli
