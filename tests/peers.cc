// tests/peers.cc
#include "tests/peers.h"
