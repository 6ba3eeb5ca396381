#include "web/monitoring/monitoring_routes.hpp"

#include "web/monitoring/dashboard.hpp"
#include "web/monitoring/events.hpp"
#include "web/monitoring/reports.hpp"
#include "web/monitoring/scans.hpp"

namespace corvane::web {

void add_monitoring_routes(Router& router) {
    router.add("GET", "/", RouteGroup::page, dashboard::page);
    router.add("GET", "/inventory.csv", RouteGroup::page, reports::inventory_csv);
    router.add("GET", "/events", RouteGroup::page, events::page);
    // Mutations are in the action group: the daemon's answer may take up to
    // the client's 120 s.
    router.add("POST", "/events/{id}/acknowledge", RouteGroup::form, events::acknowledge);
    router.add("GET", "/scans", RouteGroup::page, scans::page);
    // A whole discovery cycle runs before the daemon answers.
    router.add("POST", "/scan", RouteGroup::form, scans::run);
}

}  // namespace corvane::web
