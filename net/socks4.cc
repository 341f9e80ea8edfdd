// net/socks4.cc
#include "net/socks4.h"

namespace mordane {}  // namespace mordane
