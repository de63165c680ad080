// A small file system mounted over a directory for one test, so that the service, whose FILES_PATH names that
// directory, runs out of space there.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace rollbook::test {

class SmallFileSystem {
 public:
  // A tmpfs of `size` ("1m") over `dir`, which should be empty: its files are hidden until the unmount.
  SmallFileSystem(std::string dir, const std::string& size) : dir_(std::move(dir)) {
    const std::string options = "size=" + size + ",mode=0777";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Whether the mount worked (it needs privileges that a test run may not have), and the system's text if
  // not.
  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace rollbook::test
