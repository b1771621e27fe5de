// What nearly every module includes, parsed once per build.
#pragma once
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/unpack.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>
