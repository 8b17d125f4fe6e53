// Stands in for Direct3D 11 and DXGI: the whole layer in one include.
#pragma once

#include "platform/d3d11/backend.h"
#include "platform/d3d11/device.h"
#include "platform/d3d11/device_context.h"
#include "platform/d3d11/factory.h"
#include "platform/d3d11/formats.h"
#include "platform/d3d11/messages.h"
#include "platform/d3d11/pipeline_objects.h"
#include "platform/d3d11/resources.h"
#include "platform/d3d11/swap_chain.h"
#include "platform/d3d11/types.h"
