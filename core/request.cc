// core/request.cc
#include "core/request.h"

namespace mordane {}  // namespace mordane
