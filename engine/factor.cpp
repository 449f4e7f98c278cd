// Axis lengths as sequences of radix passes: 4s first, then at most one 2,
// then 3s, 5s and 7s.
#include "engine/engine.h"

namespace vg {

std::vector<int> factor(int n) {
  std::vector<int> radices;
  if (n < 2) return radices;
  while (n % 4 == 0) {
    radices.push_back(4);
    n /= 4;
  }
  for (int r : {2, 3, 5, 7}) {
    while (n % r == 0) {
      radices.push_back(r);
      n /= r;
    }
  }
  if (n != 1) radices.clear();
  return radices;
}

}  // namespace vg
