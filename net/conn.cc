// net/conn.cc
#include "net/conn.h"

namespace mordane {}  // namespace mordane
