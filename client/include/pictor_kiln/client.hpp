// The former name of worker.hpp, which declares Worker; kept so that code
// written against earlier releases still builds.
#pragma once

#include "pictor_kiln/worker.hpp"
