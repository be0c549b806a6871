// The whole-file writer against real files, a FIFO, /dev/full and small
// tmpfs mounts (the mount cases are skipped where mounting is not allowed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "render/file_writer.h"

namespace {

// A fresh directory, removed with everything in it.
struct temp_dir {
  std::string path;
  temp_dir() {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/vopa-writer.XXXXXX";
    path = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~temp_dir() {
    if (!path.empty())
      std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string file(const char *name) const { return path + "/" + name; }
};

// A tmpfs of SIZE mounted on a fresh directory, unmounted at the end.
struct tiny_tmpfs {
  temp_dir dir;
  bool mounted;
  explicit tiny_tmpfs(const char *size)
      : mounted(mount("tmpfs", dir.path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0) {}
  ~tiny_tmpfs() {
    if (mounted)
      umount2(dir.path.c_str(), MNT_DETACH);
  }
  bool remount_read_only() {
    return mount(nullptr, dir.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
};

std::vector<uint8_t> pattern(size_t len) {
  std::vector<uint8_t> data(len);
  for (size_t i = 0; i < len; i++)
    data[i] = static_cast<uint8_t>(i * 131 + i / 251);
  return data;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string as_string(const std::vector<uint8_t> &data) { return std::string(data.begin(), data.end()); }

void spit(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

mode_t mode_of(const std::string &path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
  return vopa_mpv_write_all_file(path.c_str(), data.data(), data.size());
}

TEST(FileWriter, NewFileIsWrittenWholeWithMode0600) {
  temp_dir dir;
  std::vector<uint8_t> data = pattern(3 << 20);
  mode_t old_mask = umask(0);
  bool ok = write_file(dir.file("new.tif"), data);
  umask(old_mask);
  EXPECT_TRUE(ok);
  EXPECT_EQ(mode_of(dir.file("new.tif")), 0600u);
  EXPECT_EQ(slurp(dir.file("new.tif")), as_string(data));
}

TEST(FileWriter, ExistingFileIsTruncatedAndKeepsItsMode) {
  temp_dir dir;
  std::string path = dir.file("old.tif");
  spit(path, std::string(10000, 'x'));
  chmod(path.c_str(), 0644);
  std::vector<uint8_t> data = pattern(100);
  EXPECT_TRUE(write_file(path, data));
  EXPECT_EQ(slurp(path), as_string(data));
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_TRUE(write_file(path, {}));
  EXPECT_EQ(slurp(path), "");
}

TEST(FileWriter, UnopenableOrFullTargetsFail) {
  temp_dir dir;
  const std::string missing_dir = dir.file("no-such-dir/x.tif");
  for (const std::string &path : {missing_dir, std::string(""), std::string("/dev/full"), dir.path}) {
    EXPECT_FALSE(write_file(path, pattern(1000))) << "'" << path << "'";
  }
  EXPECT_NE(access(dir.file("no-such-dir").c_str(), F_OK), 0);
}

TEST(FileWriter, FullDiskFailsAndLeavesThePartialFile) {
  tiny_tmpfs fs("64k");
  if (!fs.mounted)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  std::string path = fs.dir.file("big.tif");
  EXPECT_FALSE(write_file(path, pattern(1 << 20)));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 1 << 20);
  // The disk has room again once that file is gone.
  unlink(path.c_str());
  EXPECT_TRUE(write_file(path, pattern(1000)));
}

// Root ignores mode bits, so there the file sits on a read-only mount.
TEST(FileWriter, ReadOnlyExistingFileFailsAtTheOpen) {
  std::vector<uint8_t> data = pattern(100);
  if (geteuid() != 0) {
    temp_dir dir;
    std::string path = dir.file("ro.tif");
    spit(path, "before");
    chmod(path.c_str(), 0444);
    EXPECT_FALSE(write_file(path, data));
    EXPECT_EQ(slurp(path), "before");
    return;
  }
  tiny_tmpfs fs("64k");
  std::string path = fs.dir.file("ro.tif");
  if (fs.mounted)
    spit(path, "before");
  if (!fs.mounted || !fs.remount_read_only())
    GTEST_SKIP() << "cannot mount a read-only tmpfs here";
  EXPECT_FALSE(write_file(path, data));
  EXPECT_EQ(slurp(path), "before");
}

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// Signals are installed without SA_RESTART, so a blocked write returns early.
struct interrupting_signal {
  struct sigaction old {};
  interrupting_signal() {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
  }
  ~interrupting_signal() { sigaction(SIGUSR1, &old, nullptr); }
};

int pipe_bytes(int fd) {
  int n = 0;
  ioctl(fd, FIONREAD, &n);
  return n;
}

// The writer is blocked once the pipe holds its whole capacity (unless it gave up).
void wait_until_full(int fd, int capacity, const std::atomic<bool> &done) {
  while (pipe_bytes(fd) < capacity && !done)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Makes the FIFO at PATH and opens its reading end, without waiting for
// a writer; -1 on failure.
int make_fifo_with_reader(const std::string &path) {
  if (mkfifo(path.c_str(), 0600) != 0)
    return -1;
  return open(path.c_str(), O_RDONLY | O_NONBLOCK);
}

// Flags of the writer's end of the FIFO, from /proc, or -1.
long writer_fd_flags(const std::string &fifo) {
  for (int fd = 3; fd < 1024; fd++) {
    char link[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (n <= 0 || std::string(link, n) != fifo)
      continue;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    long flags = 0;
    while (info >> key) {
      if (key == "flags:" && (info >> std::oct >> flags) && (flags & O_ACCMODE) == O_WRONLY)
        return flags;
    }
  }
  return -1;
}

// A FIFO whose reader lags: each signal while the pipe is full cuts a write
// short (bytes moved) or interrupts it (none moved); the file must still
// come out whole, and the descriptor is close-on-exec all along.
TEST(FileWriter, ShortAndInterruptedWritesContinue) {
  temp_dir dir;
  std::string fifo = dir.file("fifo");
  int rd = make_fifo_with_reader(fifo);
  ASSERT_GE(rd, 0);
  int capacity = fcntl(rd, F_GETPIPE_SZ);
  interrupting_signal handler;
  g_signals = 0;
  std::vector<uint8_t> data = pattern(16 * static_cast<size_t>(capacity));
  std::atomic<bool> result{false};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    result = write_file(fifo, data);
    done = true;
  });

  std::string got;
  std::vector<char> chunk(capacity / 4);
  for (int round = 0; round < 6; round++) {
    wait_until_full(rd, capacity, done);
    if (round == 0) {
      EXPECT_NE(writer_fd_flags(fifo) & O_CLOEXEC, 0);
    }
    for (int i = 0; i < 3; i++) {
      pthread_kill(writer.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ssize_t n = read(rd, chunk.data(), chunk.size());
    if (n > 0)
      got.append(chunk.data(), n);
  }
  fcntl(rd, F_SETFL, 0);
  for (ssize_t n; (n = read(rd, chunk.data(), chunk.size())) > 0;)
    got.append(chunk.data(), n);
  writer.join();
  close(rd);
  // Signals sent while one is still pending merge, so only one per round
  // is sure to arrive.
  EXPECT_GE(g_signals.load(), 6);
  EXPECT_TRUE(result.load());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == as_string(data));
}

// Runs WRITE on a thread of its own; if it has not returned after 10 s, a
// reader opened on FIFO lets it go and the test fails.
bool finishes_at_once(const std::string &fifo, const std::function<bool()> &write, bool *result) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    *result = write();
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool at_once = done;
  if (!at_once) {
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    close(rd);
  } else {
    writer.join();
  }
  return at_once;
}

TEST(FileWriter, FifoWithoutReaderFailsAtOnce) {
  temp_dir dir;
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<uint8_t> data = pattern(1000);
  for (auto writer : {vopa_mpv_write_all_file, vopa_mpv_write_ring_file}) {
    bool result = true;
    EXPECT_TRUE(finishes_at_once(fifo, [&] { return writer(fifo.c_str(), data.data(), data.size()); }, &result));
    EXPECT_FALSE(result);
  }
}

// A reader that opened the FIFO and takes nothing more (libmpv playing it,
// say) holds the writer only a moment: the write fails, whole or not.
TEST(FileWriter, FifoWhoseReaderStopsFailsSoon) {
  temp_dir dir;
  std::string fifo = dir.file("fifo");
  int rd = make_fifo_with_reader(fifo);
  ASSERT_GE(rd, 0);
  std::vector<uint8_t> data = pattern(4 * static_cast<size_t>(fcntl(rd, F_GETPIPE_SZ)));
  bool result = true;
  EXPECT_TRUE(finishes_at_once(fifo, [&] { return write_file(fifo, data); }, &result));
  EXPECT_FALSE(result);
  close(rd);
}

// A ring slot is a regular file or nothing: a FIFO with a reader or a
// device is refused, where the plain writer serves them.
TEST(FileWriter, RingFileMustBeRegular) {
  temp_dir dir;
  std::string fifo = dir.file("fifo");
  int rd = make_fifo_with_reader(fifo);
  ASSERT_GE(rd, 0);
  std::vector<uint8_t> data = pattern(1000);
  auto ring = [&](const std::string &path) { return vopa_mpv_write_ring_file(path.c_str(), data.data(), data.size()); };
  EXPECT_FALSE(ring(fifo));
  EXPECT_FALSE(ring("/dev/null"));
  EXPECT_TRUE(write_file("/dev/null", data));
  EXPECT_TRUE(ring(dir.file("slot.tif")));
  EXPECT_EQ(slurp(dir.file("slot.tif")), as_string(data));
  char byte = 0;
  EXPECT_LE(read(rd, &byte, 1), 0);
  close(rd);
}

}  // namespace
