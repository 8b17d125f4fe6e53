#include "platform/physx/shared_object.h"

#include "platform/physx/allocation.h"

namespace korvalin::physx {

void SharedObject::release() {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // Single inheritance: the object's memory starts here.
    this->~SharedObject();
    deallocate(this);
}

} // namespace korvalin::physx
