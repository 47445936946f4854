#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: quorvane-daemon [options]\n");
    return 0;
  }
  std::fprintf(stderr, "usage: quorvane-daemon [options]\n");
  return 2;
}
