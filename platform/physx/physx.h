// Stands in for PhysX 3.2 with its extensions and vehicle kit: the whole physics layer in one
// include, over Bullet 3.24.
#pragma once

#include "platform/physx/batch_query.h"
#include "platform/physx/convex_mesh.h"
#include "platform/physx/cooked_format.h"
#include "platform/physx/cpu_dispatcher.h"
#include "platform/physx/extensions.h"
#include "platform/physx/filtering.h"
#include "platform/physx/foundation.h"
#include "platform/physx/geometry.h"
#include "platform/physx/height_field.h"
#include "platform/physx/input_stream.h"
#include "platform/physx/joint.h"
#include "platform/physx/material.h"
#include "platform/physx/physics.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/scene.h"
#include "platform/physx/shape.h"
#include "platform/physx/triangle_mesh.h"
#include "platform/physx/types.h"
#include "platform/physx/vehicle_drive.h"
