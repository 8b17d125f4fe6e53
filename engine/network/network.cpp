#include "network/network.h"

#include "foundation/seam_trace.h"

namespace korvalin {

Network::Network(BinaryConfigValue) {
    seam_trace("Network::Network");
}

Network::~Network() {
    seam_trace("Network::~Network");
}

} // namespace korvalin
