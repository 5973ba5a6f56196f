// A crash point for the tests of crash safety, behind the same seam as the test peers: only the
// test variants (build/test/vantrel, build/test/vantrel-cmd and the unit tests) link the open
// form. There, when VANTREL_TEST_FAULT_POINT names a step ("receipt_insert", or
// "receipt_insert:3" for its third arrival in this process), the process kills itself with
// SIGKILL right after that step, as a power cut or a killed process would end it. The release
// programs link the closed form: `reached` does nothing and the variable's name is not in them.
//
// The variable is read once, at the first step reached.
#pragma once

#include <string_view>

namespace vantrel::fault_point {

// Called by the code under test right after the named step is done.
void reached(std::string_view step);

}  // namespace vantrel::fault_point
