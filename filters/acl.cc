// filters/acl.cc: the access-control list.
#include "filters/acl.h"

namespace mordane {

// Permits everything until the aclfile is read.
int acl_denies(const acl_address&, const acl_address&, const conn_state&) { return 0; }

}  // namespace mordane
