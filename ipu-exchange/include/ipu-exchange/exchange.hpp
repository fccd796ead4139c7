#pragma once

// The whole exchange planner.
#include "ipu-exchange/error.hpp"
#include "ipu-exchange/patch.hpp"
#include "ipu-exchange/route.hpp"
#include "ipu-exchange/topology.hpp"
#include "ipu-exchange/words.hpp"
