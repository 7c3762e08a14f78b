#pragma once
// avik's command line: the command table and the dispatcher.
// Error policy: Main catches every avik::Error, prints it on stderr and returns its
// exit code; it returns 1 for any other exception.

namespace avik {

int Main(int argc, char** argv);

}  // namespace avik
