// The page, its style sheet and its script, built into the program from
// page/ at configure time, so the front end needs no files and fetches
// nothing from outside.
#pragma once

namespace station::web {

extern const char kDashboardHtml[];
extern const char kDashboardCss[];
extern const char kDashboardJs[];

}  // namespace station::web
