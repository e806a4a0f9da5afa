// The process's memory policy once it has set itself up.
#pragma once

namespace quill {

// The malloc policy of a serving process, set before any thread starts: one
// malloc arena, so that memory a scrape frees on one worker serves the next
// scrape on another instead of staying behind in an arena per thread; and
// no giving memory back after each free, so that a busy exporter does not
// fault the same pages in again on every scrape. Freed memory goes back in
// one go once scrapes pause (see the scrape handler).
void SetMallocPolicy();

// Gives back what setting up left behind: the heap memory that reading the
// configuration freed, the program's own code pages, and the pages of
// read-only file mappings that hold no private copy (the shared libraries'
// code and tables). Start-up code (option parsing, YAML, the TLS library's
// set-up) is not run again, and the code that serving needs faults back in
// from the page cache as it runs, so the resident set keeps only the code
// in use.
void ReleaseStartupMemory();

}  // namespace quill
