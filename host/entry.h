#pragma once

namespace host {

// The main program: returns 0 for a second instance and 1 when the window cannot be created;
// otherwise ends the process through the orderly exit.
int RunHost(int argc, char** argv);

}  // namespace host
