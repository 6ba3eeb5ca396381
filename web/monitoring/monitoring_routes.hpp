#pragma once
// The monitoring pages' routes: the overview, events with acknowledgement,
// scan history with the scan request, and the inventory export.

#include "web/app/app.hpp"

namespace corvane::web {

void add_monitoring_routes(Router& router);

}  // namespace corvane::web
