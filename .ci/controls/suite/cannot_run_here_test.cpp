// A test that cannot be set up anywhere, for the negative control of the
// switch that makes every test run: skipped without it, failed with it.
#include "support/cannot_run_here.hpp"

TEST(Control, CannotRunHere)
{
    CANNOT_RUN_HERE("nothing can set this test up");
}
