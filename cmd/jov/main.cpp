#include <cstdio>

int main() {
  std::puts("jov dev");
  return 0;
}
