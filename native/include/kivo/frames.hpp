// Where a warning raised from C++ should point.
#pragma once

#include "kivo/py.hpp"

namespace kivo {

// The stack level of the first frame above the package's generated wrappers (code named
// "<kivo ...>"), and above frames of `also_skip_file` when given (contextlib, for the decorator
// form of a context), so that a warning names the user's line however many wrappers lie between.
int user_stacklevel(nb::handle also_skip_file = nb::handle());

}  // namespace kivo
