// Key events typed through a terminal block's Event until their bytes are
// read at the pty's replica, against bare write(2)s of the same bytes to a
// pty of our own, in one run. The block's program only sleeps; the
// benchmark reads the replica itself in raw mode, so nothing echoes.
// Compare BM_BlockKeys with BM_BareWrites per event: /burst sends 256 keys
// and then waits for all their bytes, /each waits for every key's byte.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/exec/exec.h"
#include "base/fs/fd.h"
#include "blocks/terminal/block.h"

namespace {

namespace term = blocks::terminal::internal::term;
namespace in = sdk::block::input;

// Keys sent per iteration in both modes.
constexpr int kBurst = 256;

// Raw mode turns off echo and line buffering. Otherwise a read would wait for a newline, and the
// wait for a single key's byte would not end.
void Raw(int fd) {
  struct termios t {};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

// Never asks for more than the bytes still due, so later ones stay queued for the next call.
// Returns false on end of file or an error.
bool ReadN(int fd, size_t n) {
  char buf[4096];
  while (n > 0) {
    ssize_t got = read(fd, buf, std::min(n, sizeof buf));
    if (got <= 0) return false;
    n -= size_t(got);
  }
  return true;
}

// Each key carries one byte of text, so the readers expect as many bytes as there are keys. The
// letters repeat every 26: i = 27 gives 'b' again. The key codes rely on the letters being
// consecutive from KeyA.
std::vector<in::KeyEvent> Keys() {
  std::vector<in::KeyEvent> keys;
  for (int i = 0; i < kBurst; ++i) {
    in::KeyEvent k;
    char c = char('a' + i % 26);
    k.Key = in::Key(int64_t(in::Key::KeyA) + i % 26);
    k.Text = std::string(1, c);
    k.UnshiftedCodepoint = c;
    keys.push_back(k);
  }
  return keys;
}

// A constructor cannot return a failure, so it leaves a message in error. The rig may be used only
// when that is empty; otherwise block may be null or replica invalid.
struct BlockRig {
  std::shared_ptr<blocks::terminal::Block> block;
  base::Fd replica;
  std::string error;
  BlockRig() {
    base::Cmd cmd;
    cmd.path = "/bin/sleep";
    // The first argument is the program's own name. sleep does not read its input, so it takes
    // none of the bytes the benchmark waits for.
    cmd.args = {"sleep", "100000"};
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    auto local = term::Terminal::NewLocal(std::move(cmd));
    if (!local) {
      error = local.error().message();
      return;
    }
    block = blocks::terminal::Block::New(std::move(*local), {});
    // The child's standard input is the pty replica, and on Linux this link in /proc names its
    // device.
    std::string fd0 = "/proc/" + std::to_string(block->terminal()->ChildPID()) + "/fd/0";
    std::error_code ec;
    auto name = std::filesystem::read_symlink(fd0, ec);
    if (ec) {
      error = "finding the replica: " + ec.message();
      return;
    }
    // O_NOCTTY keeps the open from making this pty the controlling terminal of the benchmark.
    replica = base::Fd(open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!replica.valid()) {
      error = "opening the replica";
      return;
    }
    Raw(replica.get());
  }
  ~BlockRig() {
    // The block is null when the terminal could not be started.
    if (block) (void)block->Close();
  }
};

void BM_BlockKeys(benchmark::State& state) {
  BlockRig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const bool each = state.range(0) == 1;
  std::vector<in::KeyEvent> keys = Keys();
  for (auto _ : state) {
    for (const in::KeyEvent& k : keys) {
      rig.block->Event(k);
      // In this mode the next key is sent only after this one's byte has arrived, so the time is a
      // full round trip per key.
      if (each && !ReadN(rig.replica.get(), 1)) {
        state.SkipWithError("reading the replica");
        return;
      }
    }
    // In burst mode one wait collects all 256 bytes after the last key was sent.
    if (!each && !ReadN(rig.replica.get(), keys.size())) {
      state.SkipWithError("reading the replica");
      return;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBurst);
}
// Wall time includes the waiting in ReadN, which CPU time would leave out.
BENCHMARK(BM_BlockKeys)->ArgName("each")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareWrites(benchmark::State& state) {
  // The replica can be opened only after grantpt and unlockpt have run on the master.
  base::Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  grantpt(master.get());
  unlockpt(master.get());
  char name[128];
  ptsname_r(master.get(), name, sizeof name);
  base::Fd replica(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  Raw(replica.get());
  const bool each = state.range(0) == 1;
  std::vector<in::KeyEvent> keys = Keys();
  for (auto _ : state) {
    for (const in::KeyEvent& k : keys) {
      // One write call per key, as the baseline for one Event call; a short write counts as a
      // failure.
      if (write(master.get(), k.Text.data(), k.Text.size()) != ssize_t(k.Text.size())) {
        state.SkipWithError("writing the pty");
        return;
      }
      if (each && !ReadN(replica.get(), 1)) {
        state.SkipWithError("reading the replica");
        return;
      }
    }
    if (!each && !ReadN(replica.get(), keys.size())) {
      state.SkipWithError("reading the replica");
      return;
    }
  }
  // 256 items per iteration in either mode, the same as in BM_BlockKeys, so the item rates compare
  // directly.
  state.SetItemsProcessed(int64_t(state.iterations()) * kBurst);
}
BENCHMARK(BM_BareWrites)->ArgName("each")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
