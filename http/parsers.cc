// http/parsers.cc
#include "http/parsers.h"

namespace mordane {}  // namespace mordane
