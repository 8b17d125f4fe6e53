#pragma once

// Runs back up to the outer room, as the fixture's one listed exception.
#include "top/outer/outer.h"
