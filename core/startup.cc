// core/startup.cc
#include "core/startup.h"

namespace mordane {}  // namespace mordane
