#pragma once

// A folder that files are written into and never out of. Paths below it are
// walked one folder at a time without following links, so a link inside the
// folder (planted there, or made by an earlier extraction) cannot lead a
// write elsewhere; such a path is refused instead.
//
// Relative paths here are "/"-separated and hold no empty, "." or ".." part
// and no leading "/"; callers check names before they get here.

#include <memory>
#include <string>

namespace kestrix {

enum class PathKind {
  kMissing,  // nothing there, or a folder on the way is missing
  kFile,     // a regular file
  kFolder,
  kOther,    // a link, a device, a pipe, a socket
  kBlocked,  // a folder on the way is not a folder (a file or a link)
};

enum class Overwrite { kNo, kYes };

// A file being written below a confined folder, in a temporary file beside
// its target until Commit() puts it in place. Removed when never committed.
class ConfinedFile {
 public:
  virtual ~ConfinedFile() = default;
  // Writes all `size` bytes. Throws Failure("Stream write error").
  virtual void Write(const char* data, size_t size) = 0;
  // Puts the file in its target's place. With Overwrite::kNo a target that
  // exists by then stays as it is and the commit fails. Throws
  // Failure("Stream write error") or Failure("Cannot create file <path>")
  // with the reason.
  virtual void Commit(Overwrite overwrite) = 0;
};

class ConfinedFolder {
 public:
  // Opens the folder at `path`, creating it and the folders above it when
  // missing; `path` itself may be a link to a folder. Throws
  // Failure("Cannot create folder <path>: <reason>").
  explicit ConfinedFolder(const std::string& path);
  ~ConfinedFolder();
  ConfinedFolder(const ConfinedFolder&) = delete;
  ConfinedFolder& operator=(const ConfinedFolder&) = delete;

  const std::string& path() const { return path_; }

  // What lies at `relative`, looked at without following any link.
  PathKind Inspect(const std::string& relative) const;

  // Makes the folders on the way to `relative` (none of them may be a link or
  // a file) and opens a temporary file beside it. Throws
  // Failure("Cannot create file <path>/<relative>: <reason>").
  std::unique_ptr<ConfinedFile> CreateFile(const std::string& relative) const;

  // Makes the folder `relative` and the folders on the way, none of which may
  // be a link or a file. Throws Failure("Cannot create folder <path>/<relative>:
  // <reason>").
  void CreateFolder(const std::string& relative) const;

 private:
  std::string path_;
  int descriptor_ = -1;
};

}  // namespace kestrix
