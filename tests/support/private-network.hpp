// A network namespace of the test's own, with only a loopback that is up:
// servers started in it may take the node's fixed ports on every address while
// the test process holds them outside. A socket belongs to the namespace of the
// thread that made it, for good, and a thread starts in its creator's.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testing_support {

// Lives as long as this object (or a socket made in it). Needs CAP_SYS_ADMIN;
// Ok() tells whether it could be made. Not copyable.
class PrivateNetwork {
 public:
  // While it lives, the thread that made it works in the namespace.
  class [[nodiscard]] Inside {
   public:
    explicit Inside(int target) : saved_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
      ::setns(target, CLONE_NEWNET);
    }
    ~Inside() {
      ::setns(saved_, CLONE_NEWNET);
      ::close(saved_);
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    int saved_;
  };

  PrivateNetwork() {
    int saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved < 0 || ::unshare(CLONE_NEWNET) != 0) {
      error_ = std::strerror(errno);
      if (saved >= 0) ::close(saved);
      return;
    }
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    bool up = probe >= 0 && ::ioctl(probe, SIOCGIFFLAGS, &loopback) == 0;
    loopback.ifr_flags |= IFF_UP;
    up = up && ::ioctl(probe, SIOCSIFFLAGS, &loopback) == 0;
    if (!up) error_ = std::strerror(errno);
    if (probe >= 0) ::close(probe);
    if (up) namespace_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ::setns(saved, CLONE_NEWNET);
    ::close(saved);
  }
  ~PrivateNetwork() {
    if (namespace_ >= 0) ::close(namespace_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool Ok() const { return namespace_ >= 0; }
  const std::string& Error() const { return error_; }

  // Moves the calling thread into the namespace until the result is destroyed.
  Inside Enter() const { return Inside(namespace_); }

 private:
  int namespace_ = -1;
  std::string error_;
};

}  // namespace testing_support
