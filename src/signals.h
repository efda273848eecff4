#pragma once

namespace signals {

// SIGPIPE and SIGIO get a handler that does nothing, so a peer or a reader
// of standard error that goes away turns into EPIPE on the write instead of
// ending the process.
void catchQuietly();

}  // namespace signals
