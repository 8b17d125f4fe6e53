/*
 * Answers from the record's own flag first, then from any joint still attached.
 */
#include "physics/joint.h"

#include "platform/physx/joint.h"

namespace korvalin {

bool JointRecord::is_broken() const {
    return (constraint_flags & constraint_broken) || (joint && joint->is_broken());
}

} // namespace korvalin
