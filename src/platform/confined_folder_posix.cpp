#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/confined_folder.hpp"
#include "platform/failure.hpp"

namespace kestrix {

namespace {

std::atomic<unsigned> temporary_counter{0};

std::vector<std::string> SplitPath(const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    parts.push_back(relative.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// A descriptor closed when the object goes.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  Descriptor(Descriptor&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    return *this;
  }
  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

// Opens the folder `name` inside the folder `parent` without following a
// link; -1 with errno set when it is missing or not a folder.
int OpenSubfolder(int parent, const std::string& name) {
  return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

class PosixConfinedFile : public ConfinedFile {
 public:
  PosixConfinedFile(Descriptor folder, std::string name, std::string display)
      : folder_(std::move(folder)), name_(std::move(name)), display_(std::move(display)) {
    for (int attempt = 0; attempt < 100 && file_ < 0; ++attempt) {
      // Short, so that a target name of the longest length still gets one.
      temporary_ = ".kx" + std::to_string(getpid()) + "-" + std::to_string(temporary_counter++) + ".tmp";
      file_ = openat(folder_.get(), temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (file_ < 0 && errno != EEXIST) break;
    }
    if (file_ < 0) throw Failure("Cannot create file " + display_ + ": " + SystemErrorText(errno));
  }
  ~PosixConfinedFile() override {
    if (file_ >= 0) close(file_);
    if (!committed_) unlinkat(folder_.get(), temporary_.c_str(), 0);
  }
  PosixConfinedFile(const PosixConfinedFile&) = delete;
  PosixConfinedFile& operator=(const PosixConfinedFile&) = delete;

  void Write(const char* data, size_t size) override {
    while (size > 0) {
      const ssize_t written = write(file_, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) throw Failure("Stream write error");
      data += written;
      size -= static_cast<size_t>(written);
    }
  }

  void Commit(Overwrite overwrite) override {
    const int file = std::exchange(file_, -1);
    if (close(file) != 0) throw Failure("Stream write error");
    if (overwrite == Overwrite::kYes) {
      if (renameat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str()) != 0) Refuse(errno);
    } else {
      PlaceWithoutReplacing();
    }
    committed_ = true;
  }

 private:
  [[noreturn]] void Refuse(int error_number) const {
    throw Failure("Cannot create file " + display_ + ": " + SystemErrorText(error_number));
  }

  // A hard link fails when the target exists, so nothing that appeared there
  // in the meantime is replaced. File systems without hard links get a check
  // and a rename instead.
  void PlaceWithoutReplacing() const {
    if (linkat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str(), 0) == 0) {
      unlinkat(folder_.get(), temporary_.c_str(), 0);
      return;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) Refuse(errno);
    struct stat status {};
    if (fstatat(folder_.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) Refuse(EEXIST);
    if (renameat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str()) != 0) Refuse(errno);
  }

  Descriptor folder_;
  std::string name_;
  std::string display_;
  std::string temporary_;
  int file_ = -1;
  bool committed_ = false;
};

}  // namespace

ConfinedFolder::ConfinedFolder(const std::string& path) : path_(path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  descriptor_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor_ < 0) {
    const int error_number = error ? error.value() : errno;
    throw Failure("Cannot create folder " + path + ": " + SystemErrorText(error_number));
  }
}

ConfinedFolder::~ConfinedFolder() { close(descriptor_); }

PathKind ConfinedFolder::Inspect(const std::string& relative) const {
  const std::vector<std::string> parts = SplitPath(relative);
  Descriptor folder(dup(descriptor_));
  if (folder.get() < 0) return PathKind::kBlocked;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Descriptor next(OpenSubfolder(folder.get(), parts[i]));
    if (next.get() < 0) return errno == ENOENT ? PathKind::kMissing : PathKind::kBlocked;
    folder = std::move(next);
  }
  struct stat status {};
  if (fstatat(folder.get(), parts.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? PathKind::kMissing : PathKind::kBlocked;
  }
  if (S_ISREG(status.st_mode)) return PathKind::kFile;
  if (S_ISDIR(status.st_mode)) return PathKind::kFolder;
  return PathKind::kOther;
}

namespace {

// Walks to the folder that holds the last of `parts`, making the folders on
// the way; none of them may be a link or a file.
Descriptor MakeFolders(int root, const std::vector<std::string>& parts, size_t count, const std::string& display) {
  Descriptor folder(dup(root));
  if (folder.get() < 0) throw Failure("Cannot create " + display + ": " + SystemErrorText(errno));
  for (size_t i = 0; i < count; ++i) {
    if (mkdirat(folder.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
      throw Failure("Cannot create " + display + ": " + SystemErrorText(errno));
    }
    Descriptor next(OpenSubfolder(folder.get(), parts[i]));
    if (next.get() < 0) {
      // ELOOP: a link where a folder belongs; ENOTDIR: a file there.
      const bool link_or_file = errno == ELOOP || errno == ENOTDIR;
      throw Failure("Cannot create " + display + ": " +
                    (link_or_file ? "\"" + parts[i] + "\" on the way is not a folder" : SystemErrorText(errno)));
    }
    folder = std::move(next);
  }
  return folder;
}

}  // namespace

std::unique_ptr<ConfinedFile> ConfinedFolder::CreateFile(const std::string& relative) const {
  const std::vector<std::string> parts = SplitPath(relative);
  const std::string display = "file " + path_ + "/" + relative;
  Descriptor folder = MakeFolders(descriptor_, parts, parts.size() - 1, display);
  return std::make_unique<PosixConfinedFile>(std::move(folder), parts.back(), path_ + "/" + relative);
}

void ConfinedFolder::CreateFolder(const std::string& relative) const {
  const std::vector<std::string> parts = SplitPath(relative);
  MakeFolders(descriptor_, parts, parts.size(), "folder " + path_ + "/" + relative);
}

}  // namespace kestrix
