// net/bind.cc
#include "net/bind.h"

namespace mordane {}  // namespace mordane
