// What the cases assert of a child, with the kernel's view as the message.
#pragma once

#include "spinner.h"

#include <gtest/gtest.h>

namespace spin {

// Started, still there after the window with no status change, and runnable.
::testing::AssertionResult spins(Spinner& s);
// As spins, and its user time grows past where it was.
::testing::AssertionResult spins_in_user_code(Spinner& s);
::testing::AssertionResult ended_by(std::optional<int> status, int sig);

} // namespace spin
