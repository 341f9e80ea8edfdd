// rules/loaders.cc
#include "rules/loaders.h"

namespace mordane {}  // namespace mordane
