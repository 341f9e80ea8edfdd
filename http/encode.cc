// http/encode.cc
#include "http/encode.h"

namespace mordane {}  // namespace mordane
