// Fuzz target for the line printed for a received test message, whose payload comes from any peer.
// The handler's output (standard output, redirected to a scratch file) must be exactly one line
// that holds no control byte but the tab before its line end, so that a peer cannot drive the
// operator's terminal: each control byte of the payload is written as "\xNN" in lowercase hex and
// every other byte (a backslash, UTF-8 or not) as it is.
#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "pkg/commands/ip_commands.h"
#include "pkg/weftnet/packet.h"

namespace {

int outFD = -1;  // standard output, redirected here

bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

std::string takeOutput() {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(outFD, buf, sizeof buf, at);
    FUZZ_CHECK(n >= 0, "cannot read the redirected output");
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  // Standard output shares this descriptor's offset, so the next line starts at 0 again.
  FUZZ_CHECK(::ftruncate(outFD, 0) == 0 && ::lseek(outFD, 0, SEEK_SET) == 0, "cannot rewind the redirected output");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto src = netaddr::IPv4Addr::FromUint32(in.ConsumeIntegral<std::uint32_t>());
  const auto dst = netaddr::IPv4Addr::FromUint32(in.ConsumeIntegral<std::uint32_t>());
  const auto ttl = in.ConsumeIntegral<std::uint8_t>();
  const std::vector<std::uint8_t> payload = in.ConsumeRemainingBytes<std::uint8_t>();
  weftnet::IPPacket p = weftnet::NewPacket(dst, commands::kTestProtocol, ttl, payload);
  p.Header.Src = src;

  errors::Error err = commands::TestPacketHandler(nullptr, p);
  FUZZ_CHECK(!err, "handler failed: {}", err.Message());
  const std::string shown = takeOutput();

  std::string want = fmt::format("Received test packet: Src: {}, Dst: {}, TTL:  {}, Data:  ", src.String(),
                                 dst.String(), ttl);
  for (std::uint8_t c : payload) {
    if (isControl(c)) {
      want += fmt::format("\\x{:02x}", c);
    } else {
      want += static_cast<char>(c);
    }
  }
  want += '\n';
  FUZZ_CHECK(shown == want, "printed {}\n  want {}", fuzz::Hex(shown), fuzz::Hex(want));
  for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
    FUZZ_CHECK(!isControl(static_cast<unsigned char>(shown[i])), "control byte at {} of {}", i, fuzz::Hex(shown));
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  outFD = fuzz::ScratchFile();
  FUZZ_CHECK(::dup2(outFD, STDOUT_FILENO) == STDOUT_FILENO, "cannot redirect standard output");
  return 0;
}
