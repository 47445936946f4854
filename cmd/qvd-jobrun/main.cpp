#include <cstdio>

int main() {
  std::fprintf(stderr, "usage: quorvane-jobrun -id <run> -t <seconds> -c <command>\n");
  return 2;
}
