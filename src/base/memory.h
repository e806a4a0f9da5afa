// The process's memory policy once it has set itself up.
#pragma once

namespace quill {

// Gives back what setting up left behind: the heap memory that reading the
// configuration freed, and the program's own code pages. Start-up code
// (option parsing, YAML) is not run again, and the code that serving needs
// faults back in from the page cache as it runs, so the resident set keeps
// only the code in use.
void ReleaseStartupMemory();

}  // namespace quill
