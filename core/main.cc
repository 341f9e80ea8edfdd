// core/main.cc: the entry point of mordane and mordane-gif.
#include "core/startup.h"

int main(int argc, char** argv) {
#ifdef MORDANE_GIF
  mordane::run_proxy(argc, argv, mordane::gif_build);
#else
  mordane::run_proxy(argc, argv, mordane::plain_build);
#endif
}
