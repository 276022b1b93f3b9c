// Core of the runtime: its errors, names and calls, and texts.
#pragma once

#include "vrt/errors.hpp"
#include "vrt/names.hpp"
#include "vrt/text.hpp"
