// The reads behind the status page: every file of the collectors in the
// collector registry that report their reads (the file collectors), read
// afresh exactly as a scrape reads it, as the rows that http/status_page
// renders.
#pragma once

#include <string>

#include "collect/registry.h"
#include "http/status_page.h"

namespace quill::app {

// Reads every watched file now, with the collectors' own reader (the same
// limits, and the same rule for a file whose earlier read has not
// returned), and reports per file what a scrape would publish or why it
// would leave the file out. Sends no gauge and logs nothing.
http::StatusReport ReadStatus(const collect::Registry& registry, std::string service, std::string version);

}  // namespace quill::app
