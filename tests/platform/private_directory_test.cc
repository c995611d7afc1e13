/*
 * Exercises ensurePrivateDirectory on a real file system, with a fresh TempDir for each test. One
 * test follows accepted paths and reads the permission bits back through modeOf; the other runs a
 * table of refused paths and looks for a fragment of the error text.
 */
#include "platform/private_directory.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace zent {
namespace platform {
namespace {

using testing::TempDir;

// lstat reports a link's own mode, not its target's.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

TEST(PrivateDirectoryTest, CreatesMissingDirectoriesOwnerOnly) {
  TempDir tmp;
  const std::string nested = tmp.file("a/b/c");
  std::string error;
  ASSERT_TRUE(ensurePrivateDirectory(nested + "/", error)) << error;
  for (const auto& p : {tmp.file("a"), tmp.file("a/b"), nested}) EXPECT_EQ(0700u, modeOf(p)) << p;
  // An existing directory of ours is accepted as it is.
  ::chmod(nested.c_str(), 0755);
  EXPECT_TRUE(ensurePrivateDirectory(nested, error)) << error;
  EXPECT_EQ(0755u, modeOf(nested));
}

TEST(PrivateDirectoryTest, RefusesWhatIsNotOwnDirectory) {
  TempDir tmp;
  const std::string real = tmp.file("real");
  ASSERT_EQ(0, ::mkdir(real.c_str(), 0700));
  ASSERT_EQ(0, ::symlink(real.c_str(), tmp.file("link").c_str()));
  ASSERT_EQ(0, ::close(::creat(tmp.file("plain").c_str(), 0600)));
  std::string foreign = "/";
  // Root owns "/", so that path is foreign to ordinary users. When running as root, a directory is
  // given away to id 65534 instead.
  if (::geteuid() == 0) {
    foreign = tmp.file("foreign");
    ASSERT_EQ(0, ::mkdir(foreign.c_str(), 0700));
    ASSERT_EQ(0, ::chown(foreign.c_str(), 65534, 65534));
  }
  struct Case {
    std::string path;
    const char* reason;
  };
  // With a trailing slash the system would resolve the link, yet "link/" must be refused as a link
  // too.
  const Case cases[] = {
      {tmp.file("link"), "is a symbolic link"},
      {tmp.file("link/"), "is a symbolic link"},
      {tmp.file("plain"), "is not a directory"},
      {tmp.file("plain/sub"), "Cannot"},
      {foreign, "is owned by another user"},
      {"", "Empty directory path"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ensurePrivateDirectory(c.path, error)) << c.path;
    EXPECT_NE(std::string::npos, error.find(c.reason)) << c.path << ": " << error;
  }
}

}  // namespace
}  // namespace platform
}  // namespace zent
