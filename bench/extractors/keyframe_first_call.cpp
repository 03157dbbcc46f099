// One fresh process of the key-frame bench: loads the Ganthorp library, then times its first and
// second GenerateVideoKeyFrame on the file named by argv[2]. Prints "load first second" in
// milliseconds.
#include <dlfcn.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace {

using Generate = int (*)(const char*, int*, int, unsigned char***, int**, int*);
using Free = void (*)(unsigned char**, int*, int);

double Milliseconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto start = std::chrono::steady_clock::now();
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) return 3;
  const double load = Milliseconds(start);
  auto generate = reinterpret_cast<Generate>(dlsym(library, "GenerateVideoKeyFrame"));
  auto release = reinterpret_cast<Free>(dlsym(library, "FreeVideoThumb"));
  if (!generate || !release) return 4;
  double times[2] = {};
  long faults[2] = {};
  for (int k = 0; k < 2; ++k) {
    double& t = times[k];
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    unsigned char** jpegs = nullptr;
    int* sizes = nullptr;
    int produced = 0, position = 0;
    start = std::chrono::steady_clock::now();
    generate(argv[2], &position, 1, &jpegs, &sizes, &produced);
    t = Milliseconds(start);
    getrusage(RUSAGE_SELF, &after);
    faults[k] = after.ru_minflt - before.ru_minflt;
    release(jpegs, sizes, produced);
    if (produced != 1) return 5;
  }
  std::printf("%.2f %.2f %.2f %ld %ld\n", load, times[0], times[1], faults[0], faults[1]);
  return 0;
}
