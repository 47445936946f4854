// quorvane-copy --send <folder>: run by the daemon as the user who asked for
// a publish, with a SOCK_SEQPACKET socket to the daemon on standard input.
// It walks the folder with that user's rights alone (no link followed, only
// folders and regular files, no version-control or dependency folders) and
// sends each folder's path, and each file's path with a descriptor it opened
// for reading; the daemon writes the copy and judges every path and
// descriptor itself (build::ReceiveFolder), so nothing here is trusted.
// Exit 0 sent, 1 failed (the reason on standard error), 2 usage or root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "qvd/build/sent_folder.h"

namespace {

namespace sent = qv::build::sent;

constexpr size_t kMaxPath = 4095;

void Say(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The daemon's way of naming a failed call: "permission denied", lower case.
std::string SysText(const std::string& what, const std::string& rel, int code) {
  const char* d = ::strerrordesc_np(code);
  std::string text = d ? d : "errno " + std::to_string(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return "source: " + what + " " + rel + ": " + text + "\n";
}

class Sender {
 public:
  explicit Sender(int sock) : sock_(sock) {}
  ~Sender() {
    for (int fd : fds_) ::close(fd);
  }

  // Empty on success, else the reason.
  std::string Dir(const std::string& rel) {
    std::string msg(1, sent::kDir);
    msg += rel;
    return Send(msg, {});
  }

  // Takes fd; files go out in batches.
  std::string File(const std::string& rel, int fd) {
    if (!fds_.empty() && (fds_.size() == sent::kMaxFiles || batch_.size() + 1 + rel.size() > sent::kMaxMessage)) {
      if (std::string e = Flush(); !e.empty()) {
        ::close(fd);
        return e;
      }
    }
    if (batch_.empty()) {
      batch_.assign(1, sent::kFile);
    } else {
      batch_ += '\0';
    }
    batch_ += rel;
    fds_.push_back(fd);
    return "";
  }

  std::string Flush() {
    if (fds_.empty()) return "";
    std::string e = Send(batch_, fds_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    batch_.clear();
    return e;
  }

 private:
  std::string Send(const std::string& msg, const std::vector<int>& fds) {
    struct iovec iov {const_cast<char*>(msg.data()), msg.size()};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * sent::kMaxFiles)] = {};
    struct msghdr mh {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (!fds.empty()) {
      mh.msg_control = control;
      mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      struct cmsghdr* c = CMSG_FIRSTHDR(&mh);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    for (int waits = 0;; ++waits) {
      if (::sendmsg(sock_, &mh, MSG_NOSIGNAL) >= 0) return "";
      if (errno == EINTR) continue;
      // Descriptors in flight count against ours until the daemon takes
      // them: a short wait lets it catch up.
      if (errno == ETOOMANYREFS && waits < 1000) {
        ::usleep(1000);
        continue;
      }
      return SysText("send", std::string(msg.c_str() + 1), errno);
    }
  }

  int sock_;
  std::string batch_;
  std::vector<int> fds_;
};

// Sends what the folder dir (open, at rel; closed here) holds, depth first,
// each folder before what it holds.
std::string Walk(Sender& out, int dir, const std::string& rel) {
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    int code = errno;
    ::close(dir);
    return SysText("opendir", rel, code);
  }
  std::string err;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = SysText("readdir", rel, errno);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string crel = rel == "." ? name : rel + "/" + name;
    if (crel.size() > kMaxPath) {
      err = "source: path too long: " + crel + "\n";
      break;
    }
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone between the listing and the look
        err = SysText("lstat", crel, errno);
        break;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (sent::SkippedFolder(name)) continue;
      if (err = out.Dir(crel); !err.empty()) break;
      int sub = ::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        err = SysText("open", crel, errno);
        break;
      }
      err = Walk(out, sub, crel);
      if (!err.empty()) break;
      continue;
    }
    // Links, pipes, sockets and devices stay behind.
    if (type != DT_REG) continue;
    int fd = ::openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      err = SysText("open", crel, errno);
      break;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      err = "source " + crel + " changed while it was opened\n";
      break;
    }
    if (err = out.File(crel, fd); !err.empty()) break;
  }
  ::closedir(d);
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() == 0) {
    Say("quorvane-copy: refusing to run as root\n");
    return 2;
  }
  if (argc != 3 || std::strcmp(argv[1], "--send") != 0) {
    Say("usage: quorvane-copy --send <folder>\n");
    return 2;
  }
  const std::string from = argv[2];
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    Say(SysText("lstat", from, errno));
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    Say("source: " + from + ": not a directory\n");
    return 1;
  }
  int root = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) {
    // Swapped for a link or a file since the lstat above.
    if (errno == ELOOP || errno == ENOTDIR) {
      Say("source: " + from + ": not a directory\n");
    } else {
      Say(SysText("open", from, errno));
    }
    return 1;
  }
  Sender out(0);
  std::string err = Walk(out, root, ".");
  if (err.empty()) err = out.Flush();
  if (!err.empty()) {
    Say(err);
    return 1;
  }
  return 0;
}
