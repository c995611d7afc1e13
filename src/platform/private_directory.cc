#include "platform/private_directory.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zent {
namespace platform {

namespace {

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// Creates the directory with mode 0700 unless something already exists there.
bool makeDirectory(const std::string& path, std::string& error) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the owner needs all three.
    ::chmod(path.c_str(), 0700);
    return true;
  }
  if (errno == EEXIST) return true;
  error = "Cannot create directory " + quoted(path) + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool ensurePrivateDirectory(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "Empty directory path";
    return false;
  }
  // Without trailing slashes, so that lstat looks at a final symbolic link
  // itself rather than at what it points to.
  std::string target = path;
  while (target.size() > 1 && target.back() == '/') target.pop_back();

  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      error = "Cannot examine directory " + quoted(target) + ": " + std::strerror(errno);
      return false;
    }
    // Create the missing components from the top down.
    for (std::size_t pos = target.find('/', 1); pos != std::string::npos; pos = target.find('/', pos + 1)) {
      if (target[pos - 1] == '/') continue;
      if (!makeDirectory(target.substr(0, pos), error)) return false;
    }
    if (!makeDirectory(target, error)) return false;
    if (::lstat(target.c_str(), &st) != 0) {
      error = "Cannot examine directory " + quoted(target) + ": " + std::strerror(errno);
      return false;
    }
  }
  if (S_ISLNK(st.st_mode)) {
    error = "Directory " + quoted(target) + " is a symbolic link";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = "Path " + quoted(target) + " is not a directory";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    error = "Directory " + quoted(target) + " is owned by another user";
    return false;
  }
  return true;
}

}  // namespace platform
}  // namespace zent
