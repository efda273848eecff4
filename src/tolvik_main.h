#pragma once

// Start-up of the tolvik example: the command line, the sample zone written
// and loaded, the query engine, then the TCP front end on 127.0.0.1 port
// 5353, which serves until the process is ended by a signal.

namespace tolvik_main {

// The whole program; returns only when start-up fails, with the exit status
// 1 after "error: " and the error's name.
int main(int argc, char** argv);

}  // namespace tolvik_main
