// http/ssplit.cc
#include "http/ssplit.h"

namespace mordane {}  // namespace mordane
