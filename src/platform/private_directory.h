#pragma once

#include <string>

namespace zent {
namespace platform {

// Makes sure a directory exists and belongs to this process's user, for
// writing files into shared places such as /tmp. Missing directories on the
// way are created with mode 0700. An existing final directory is accepted
// only when it is a real directory (not a symbolic link) owned by the
// effective user; its mode is left as it is. Returns false with a reason in
// error otherwise.
bool ensurePrivateDirectory(const std::string& path, std::string& error);

}  // namespace platform
}  // namespace zent
