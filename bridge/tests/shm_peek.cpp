// A separate reader of a shared block, as the overlay and the voice client map them: prints the
// block as one line of hex. With "samples N", prints N reads, each one that two reads in a row
// agreed on (a writer may be half-way through an update).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void print_hex(const std::vector<unsigned char>& bytes) {
  std::string line;
  line.reserve(bytes.size() * 2 + 1);
  constexpr char digits[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    line += digits[b >> 4];
    line += digits[b & 15];
  }
  line += '\n';
  std::fputs(line.c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fputs("usage: shm_peek <object-name> <size> [samples N]\n", stderr);
    return 2;
  }
  const std::size_t size = std::strtoul(argv[2], nullptr, 10);
  const long samples = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 1;
  const int fd = ::shm_open(argv[1], O_RDONLY, 0);
  if (fd < 0) {
    std::perror("shm_open");
    return 1;
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  std::vector<unsigned char> before(size), after(size);
  const auto read_into = [&](std::vector<unsigned char>& out) { std::memcpy(out.data(), p, size); };
  for (long n = 0; n < samples; ++n) {
    read_into(before);
    for (;;) {
      read_into(after);
      if (after == before) break;
      before.swap(after);
    }
    print_hex(after);
    if (samples > 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 0;
}
