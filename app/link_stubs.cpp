/*
 * Both functions return at once, without starting anything or touching state.
 */
#include "app/link_stubs.h"

namespace kavlen {

void RunWidcommLink() {}
void DiscoverDevices() {}

}  // namespace kavlen
