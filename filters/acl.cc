// filters/acl.cc
#include "filters/acl.h"

namespace mordane {}  // namespace mordane
