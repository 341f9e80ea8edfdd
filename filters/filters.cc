// filters/filters.cc
#include "filters/filters.h"

namespace mordane {}  // namespace mordane
